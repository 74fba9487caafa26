#include "cmd/qel/run_cmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/prompt.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

// An unbuffered stream, as standard error is, that keeps each write the
// code under test makes to it.
class recordedWrites {
 public:
  recordedWrites() {
    cookie_io_functions_t io{nullptr, &recordedWrites::onWrite, nullptr, nullptr};
    f_ = ::fopencookie(this, "w", io);
    std::setvbuf(f_, nullptr, _IONBF, 0);
  }
  ~recordedWrites() { std::fclose(f_); }
  recordedWrites(const recordedWrites&) = delete;
  recordedWrites& operator=(const recordedWrites&) = delete;

  std::FILE* get() const { return f_; }
  const std::vector<std::string>& writes() const { return writes_; }
  std::string text() const {
    std::string all;
    for (const auto& w : writes_) all += w;
    return all;
  }

 private:
  static ssize_t onWrite(void* self, const char* buf, size_t n) {
    static_cast<recordedWrites*>(self)->writes_.emplace_back(buf, n);
    return static_cast<ssize_t>(n);
  }
  std::FILE* f_;
  std::vector<std::string> writes_;
};

qel::Event token(std::string text, std::string member = "") {
  qel::Event e;
  e.Kind = "token";
  e.Text = std::move(text);
  e.MemberRef = std::move(member);
  return e;
}

qel::Event logLine(std::string text, std::string stream = "stdout") {
  qel::Event e;
  e.Kind = "log";
  e.Text = std::move(text);
  e.Stream = std::move(stream);
  return e;
}

qel::Event progress(std::string stage, int pct) {
  qel::Event e;
  e.Kind = "progress";
  e.Stage = std::move(stage);
  e.Pct = pct;
  return e;
}

// What leaves the printer, write by write: tokens wait for a flush (the end
// of a read of the agent's output), any other line takes them along first,
// and the finish closes the line.
TEST(RunPrinter, TokensWaitForTheReadsEndAndOtherLinesTakeThemAlong) {
  struct Step {
    std::function<void(streamPrinter&)> act;
    std::vector<std::string> new_writes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  auto ev = [](qel::Event e) { return [e](streamPrinter& p) { p.onEvent(e); }; };
  auto flush = [](streamPrinter& p) { p.flush(); };
  auto finish = [](streamPrinter& p) { p.finish(); };
  const Case cases[] = {
      {"a burst is one write at the read's end",
       {{ev(token("Hel")), {}}, {ev(token("lo")), {}}, {flush, {"Hello"}}, {finish, {"\n"}}}},
      {"a log line takes the open token line along, in one write",
       {{ev(token("a")), {}},
        {ev(logLine("note", "stderr")), {"a\n! note\n"}},
        {ev(token("b")), {}},
        {finish, {"b\n"}}}},
      {"a progress line with nothing gathered is written at once",
       {{ev(progress("loading", 40)), {"· loading (40%)\n"}}, {flush, {}}}},
      {"a character split between tokens waits for its end, and for the read's end",
       {{ev(token("caf\xc3")), {}}, {flush, {"caf"}}, {ev(token("\xa9!")), {}}, {flush, {"é!"}}, {finish, {"\n"}}}},
      {"a lone lead byte shows escaped at the finish", {{ev(token("x\xc3")), {}}, {finish, {"x\\xc3\n"}}}},
      {"controls in tokens are made visible", {{ev(token("\x1b[2J")), {}}, {flush, {"\\x1b[2J"}}, {finish, {"\n"}}}},
      {"a change of member starts a line with its prefix",
       {{ev(token("one", "a/x")), {}},
        {ev(token("two", "b/y")), {}},
        {flush, {"[a/x] one\n[b/y] two"}},
        {finish, {"\n"}}}},
      {"breaking the token line (before a flow's member line) writes at once",
       {{ev(token("t")), {}}, {[](streamPrinter& p) { p.breakTokens(); }, {"t\n"}}, {finish, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordedWrites w;
    streamPrinter p(w.get());
    size_t seen = 0;
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE(i);
      c.steps[i].act(p);
      std::vector<std::string> got(w.writes().begin() + static_cast<long>(seen), w.writes().end());
      seen = w.writes().size();
      EXPECT_EQ(got, c.steps[i].new_writes);
    }
  }
}

TEST(RunPrinter, GatheredTokensAreWrittenOnceTheyFillTheBuffer) {
  recordedWrites w;
  streamPrinter p(w.get());
  std::string piece(1000, 'x');
  size_t pieces = streamPrinter::kMaxGathered / piece.size() + 10;
  for (size_t i = 0; i < pieces; i++) p.onEvent(token(piece));
  ASSERT_EQ(w.writes().size(), 1u);
  EXPECT_GE(w.writes()[0].size(), streamPrinter::kMaxGathered);
  p.finish();
  EXPECT_EQ(w.text(), std::string(pieces * piece.size(), 'x') + "\n");
}

// A real agent streaming thousands of tokens through `orvel run`: far fewer
// writes than tokens, and the same bytes as one write per token gave.
TEST(RunPrinter, AStreamingAgentsTokensLeaveInFewWrites) {
  testsupport::TempHome home("home");
  std::string folder = home.root() + "/streamer";
  ASSERT_TRUE(base::MkdirAll(folder, 0755));
  ASSERT_TRUE(base::WriteFile(folder + "/agent.yaml",
                              "name: \"streamer\"\ndescription: \"tokens\"\nversion: \"0.1.0\"\n", 0644));
  ASSERT_TRUE(base::WriteFile(folder + "/main.py", R"PY(import qel_stream
def run(inputs):
    for i in range(3000):
        qel_stream.token("\u00e9" if i % 7 == 0 else "t")
    qel_stream.token("\x1b[2J")
    print("between")
    for i in range(3000):
        qel_stream.token("u")
    return {"n": 6000}
)PY",
                              0644));
  std::string first;
  for (int i = 0; i < 3000; i++) first += i % 7 == 0 ? "é" : "t";
  const std::string want = first + "\\x1b[2J\n· between\n" + std::string(3000, 'u') + "\n";

  recordedWrites err;
  qel::testing::CapturedFile out;
  auto ctx = base::Context::Background();
  auto st = cmdRun(Invocation{ctx, {folder, "--skip-deps"}, cli::promptReader(), out.get(), err.get(), {}});
  ASSERT_TRUE(st) << st.error().message() << "\n" << err.text();
  EXPECT_EQ(out.text(), "{\n  \"n\": 6000\n}\n");
  EXPECT_EQ(err.text(), want);
  // One write per read of the agent's output at most, and a busy stream is
  // read about once a millisecond: a loaded machine gives more reads, but
  // never one per token.
  EXPECT_LT(err.writes().size(), 600u) << "writes for 6001 tokens";
}

}  // namespace
}  // namespace qelcli
