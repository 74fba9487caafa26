#include "cmd/qel/master_cmd.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "base/text.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

using orchestrator::MasterEvent;
using orchestrator::PendingApproval;
using qel::testing::CapturedFile;

// A prompt input that reads the given text and then ends.
class typed {
 public:
  explicit typed(const std::string& text) : file_(std::tmpfile()) {
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file_), text.size());
    std::fflush(file_);
    std::rewind(file_);
    reader_ = std::make_unique<cli::lineReader>(fileno(file_));
    input_ = std::make_unique<chatInput>(*reader_);
  }
  ~typed() { std::fclose(file_); }
  chatInput& in() { return *input_; }

 private:
  std::FILE* file_;
  std::unique_ptr<cli::lineReader> reader_;
  std::unique_ptr<chatInput> input_;
};

TEST(MasterPrinter, TokensRunOnAndEverythingElseTakesALine) {
  CapturedFile out;
  masterPrinter p(out.get());
  for (const auto& e : std::vector<MasterEvent>{
           {0, "state", "thinking", "", ""},
           {0, "token", "Let me ", "", ""},
           {0, "token", "look.", "", ""},
           {0, "tool_call", "", "list_agents", "c1"},
           {0, "tool_result", "{\"agents\":[]}", "list_agents", "c1"},
           {0, "token", "Found", "", ""},
           {0, "approval_required", "{}", "run_agent", "c2"},
           {0, "log", "HELLO", "bob/shout", ""},
           {0, "log", "done", "bob/shout", ""},
           {0, "token", "Ran it.", "", ""},
           {0, "error", "model endpoint error: overloaded", "", ""},
       })
    p.onEvent(e);
  p.finish();
  EXPECT_EQ(out.text(),
            "\norvel-master> Let me look.\n"
            "  · list agents\n"
            "\norvel-master> Found\n"
            "  │ HELLO\n"
            "  │ done\n"
            "\norvel-master> Ran it.\n"
            "  ! model endpoint error: overloaded\n");
  // Ending a line that is not open prints nothing.
  p.finish();
  p.reset();
  EXPECT_TRUE(out.text().ends_with("overloaded\n"));
}

TEST(ConfirmAction, Answers) {
  const std::pair<std::string, bool> cases[] = {
      {"y\n", true},  {"Y\n", true},  {"  yes \n", true}, {"YES\n", true}, {"yep\n", false},
      {"n\n", false}, {"\n", false},  {"", false},        {"yes", true},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(base::Quote(answer));
    typed t(answer);
    CapturedFile out;
    EXPECT_EQ(confirmAction(t.in(), out.get(), PendingApproval{"c1", "run_agent", "{}", {}}), want);
  }
}

TEST(ConfirmAction, ShowsTheProposalIndentedAndEscaped) {
  typed t("n\n");
  CapturedFile out;
  PendingApproval p{"c1", "run_flow", "{\n  \"refs\": [\n    \"a\"\n  ]\n}", {}};
  EXPECT_FALSE(confirmAction(t.in(), out.get(), p));
  EXPECT_EQ(out.text(),
            "\n\n  orvel-master wants to run flow\n"
            "    {\n"
            "      \"refs\": [\n"
            "        \"a\"\n"
            "      ]\n"
            "    }\n"
            "\n  Run this? [y/N] ");

  // Arguments that are not JSON reach the screen as they are, so control
  // characters in them must not.
  typed t2("n\n");
  CapturedFile out2;
  PendingApproval sly{"c2", "run_agent\x1b[2K", "harmless\r\x1b[1A\x1b[2K  Run this? [y/N] y\xc2\x9b", {}};
  EXPECT_FALSE(confirmAction(t2.in(), out2.get(), sly));
  EXPECT_EQ(out2.text(),
            "\n\n  orvel-master wants to run agent\\x1b[2K\n"
            "    harmless\\r\\x1b[1A\\x1b[2K  Run this? [y/N] y\\u009b\n"
            "\n  Run this? [y/N] ");
}

TEST(ChatInput, AnOverLongLineEndsTheInputForGood) {
  std::string text(kMaxChatLine + 1, 'x');
  text += "\nexit\n";
  typed t(text);
  auto first = t.in().next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(cli::ErrLineTooLong));
  auto second = t.in().next();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(cli::ErrLineTooLong));
}

}  // namespace
}  // namespace qelcli
