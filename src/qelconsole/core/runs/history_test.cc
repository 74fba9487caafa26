// The chat history over a real conversations.db.
#include "qelconsole/core/runs/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "testsupport/files_testing.h"
#include "testsupport/unprivileged_testing.h"

namespace qelconsole {
namespace {

std::shared_ptr<chatHistory> openIn(const testsupport::TempDir& d) {
  auto h = chatHistory::open(d.path());
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
  return *h;
}

TEST(TruncateHistory, Cuts) {
  const std::string tail = "\u2026[truncated]";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::string euro = "\u20ac";  // three bytes
  std::string fffd = "\xef\xbf\xbd";
  std::vector<Case> cases = {
      {"32768 bytes stay whole", std::string(32768, 'a'), std::string(32768, 'a')},
      {"32769 bytes are cut", std::string(32769, 'a'), std::string(32752, 'a') + tail},
      // Byte 32752 falls inside a character: the cut comes before it.
      {"split character backed off", std::string(32750, 'a') + euro + std::string(100, 'b'),
       std::string(32750, 'a') + tail},
      {"character ending at the cut kept", std::string(32749, 'a') + euro + std::string(100, 'b'),
       std::string(32749, 'a') + euro + tail},
      // A replacement character (or an invalid byte) early in the text is
      // the text's own: the cut is not walked back over it.
      {"early U+FFFD kept", "x" + fffd + std::string(40000, 'c'), "x" + fffd + std::string(32748, 'c') + tail},
      {"early invalid byte kept", "x\xff" + std::string(40000, 'c'), "x\xff" + std::string(32750, 'c') + tail},
  };
  for (const auto& c : cases) {
    std::string got = truncateHistory(c.in);
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
    if (c.in.size() > 32768) {
      EXPECT_LE(got.size(), 32766u) << c.name;
    }
  }
}

TEST(ChatHistory, RecordAndLoadTurns) {
  testsupport::TempDir d;
  auto h = openIn(d);
  struct Case {
    const char* name;
    std::string prompt, answer, err;
    chatMsg want;
  };
  auto turn = [](std::string p, std::string state, std::string out, std::string err) {
    chatMsg m;
    m.Prompt = p;
    m.State = state;
    m.OutputText = out;
    m.ErrMsg = err;
    m.Restored = true;
    return m;
  };
  std::vector<Case> cases = {
      {"answer wins over error", " hi ", "hello", "boom", turn("hi", "succeeded", "hello", "")},
      {"error without answer", "q", "", "boom", turn("q", "failed", "", "boom")},
      {"prompt alone", "only", "", "", turn("only", "succeeded", "", "")},
      {"answer that looks failed", "p", "failed: not really", "", turn("p", "failed", "", "not really")},
  };
  for (const auto& c : cases) {
    std::string key = std::string("key-") + c.name;
    ASSERT_TRUE(h->record(key, c.prompt, c.answer, c.err));
    ASSERT_TRUE(h->record(key, "", " ", ""));  // nothing to store
    auto turns = h->load(key);
    ASSERT_EQ(turns.size(), 1u) << c.name;
    const chatMsg& t = turns[0];
    EXPECT_EQ(t.Prompt, c.want.Prompt) << c.name;
    EXPECT_EQ(t.State, c.want.State) << c.name;
    EXPECT_EQ(t.OutputText, c.want.OutputText) << c.name;
    EXPECT_EQ(t.ErrMsg, c.want.ErrMsg) << c.name;
    EXPECT_TRUE(t.Restored) << c.name;
    EXPECT_EQ(t.RunID, 0) << c.name;
  }
  EXPECT_TRUE(h->load("  ").empty());
  EXPECT_TRUE(h->load("never-used").empty());
}

TEST(ChatHistory, PairingAndLastFiftyTurns) {
  auto msg = [](std::string role, std::string content) {
    convo::Message m;
    m.Role = role;
    m.Content = content;
    return m;
  };
  auto turns = pairTurns({msg("assistant", "orphan"), msg("user", "a"), msg("user", "b"), msg("assistant", "B")});
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].Prompt, "");
  EXPECT_EQ(turns[0].OutputText, "orphan");
  EXPECT_EQ(turns[1].Prompt, "a");
  EXPECT_EQ(turns[1].OutputText, "");
  EXPECT_EQ(turns[2].Prompt, "b");
  EXPECT_EQ(turns[2].OutputText, "B");

  testsupport::TempDir d;
  auto h = openIn(d);
  for (int i = 0; i < 120; i++) ASSERT_TRUE(h->record("k", fmt::format("q{}", i), fmt::format("a{}", i), ""));
  auto all = h->load("k");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().Prompt, "q70");
  EXPECT_EQ(all.back().OutputText, "a119");
}

TEST(ChatHistory, MemoryOnlyWhenAsked) {
  testsupport::TempDir d;
  auto h = openIn(d);
  ASSERT_TRUE(h->record("k", "one", "two", ""));
  manifest::Manifest plain, memory;
  memory.Inputs.Memory = true;
  EXPECT_EQ(h->historyFor("k", nullptr), nullptr);
  EXPECT_EQ(h->historyFor("k", &plain), nullptr);
  auto mem = h->historyFor("k", &memory);
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(mem->Messages.size(), 2u);
  EXPECT_EQ(mem->Messages[0].Role, "user");
  EXPECT_EQ(mem->Messages[1].Content, "two");
}

TEST(ChatHistory, SurvivesReopenAndClearStartsAfresh) {
  testsupport::TempDir d;
  std::string firstID;
  {
    auto h = openIn(d);
    ASSERT_TRUE(h->record("k", "before", "restart", ""));
    firstID = *h->conversationFor(base::Context::Background(), "k");
    h->close();
    EXPECT_FALSE(h->isOpen());
    EXPECT_TRUE(h->record("k", "after close", "x", ""));  // the console stopping: nothing, no failure
    EXPECT_TRUE(h->load("k").empty());
  }
  auto h = openIn(d);
  auto turns = h->load("k");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Prompt, "before");
  EXPECT_EQ(*h->conversationFor(base::Context::Background(), "k"), firstID);
  ASSERT_TRUE(h->clear());
  EXPECT_TRUE(h->isOpen());
  EXPECT_TRUE(h->load("k").empty());
  EXPECT_NE(*h->conversationFor(base::Context::Background(), "k"), firstID);
  EXPECT_EQ(::access(d.file("conversations.db").c_str(), F_OK), 0);
  auto blank = h->conversationFor(base::Context::Background(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "history unavailable");
}

// Two consoles of one home over the one file: a clear in one empties the
// history for both, the other goes on storing into the same file (which
// is never replaced under it), and the cleared turns leave the file's
// bytes too.
TEST(ChatHistory, AClearIsSeenByEveryConsoleOfTheHome) {
  testsupport::TempDir d;
  auto a = openIn(d), b = openIn(d);
  ASSERT_TRUE(a->record("k", "before-a", "secret-answer-of-a", ""));
  ASSERT_TRUE(b->record("k", "before-b", "secret-answer-of-b", ""));
  ASSERT_TRUE(b->record("other", "before-b-other", "x", ""));
  ASSERT_EQ(a->load("k").size(), 2u);  // each sees the other's turns
  struct stat before {};
  ASSERT_EQ(::stat(d.file("conversations.db").c_str(), &before), 0);

  ASSERT_TRUE(a->clear());
  EXPECT_TRUE(b->load("k").empty());  // b's cached conversation is gone
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(b->record("k", fmt::format("after-b-{}", i), "ok", ""));
  ASSERT_TRUE(a->record("k", "after-a", "ok", ""));
  ASSERT_TRUE(b->record("other", "after-b-other", "ok", ""));

  struct stat after {};
  ASSERT_EQ(::stat(d.file("conversations.db").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  a->close();
  b->close();
  for (const char* name : {"conversations.db", "conversations.db-wal"}) {
    std::string bytes = base::ReadFile(d.file(name)).value_or("");
    EXPECT_EQ(bytes.find("secret-answer-of"), std::string::npos) << name;
  }

  auto again = openIn(d);
  std::vector<std::string> prompts;
  for (const auto& t : again->load("k")) prompts.push_back(t.Prompt);
  EXPECT_EQ(prompts, (std::vector<std::string>{"after-b-1", "after-b-2", "after-b-3", "after-a"}));
  auto other = again->load("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].Prompt, "after-b-other");
}

// A page that loads the thread while a run's exchange is being recorded
// sees the exchange either not yet or with its run's mark: never as an
// unmarked stored turn beside the run that is still shown (a turn twice).
TEST(ChatHistory, ARecordedExchangeIsNeverSeenWithoutItsRun) {
  testsupport::TempDir d;
  auto h = openIn(d);
  constexpr int kRuns = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kRuns; i++) EXPECT_TRUE(h->record("flow", "go", "echo go", "", i));
    done = true;
  });
  int unmarked = 0;
  size_t loads = 0;
  while (!done.load()) {
    for (const auto& t : h->load("flow")) unmarked += t.recordedRun == 0 ? 1 : 0;
    loads++;
  }
  writer.join();
  EXPECT_EQ(unmarked, 0) << "over " << loads << " loads";
  auto all = h->load("flow");
  ASSERT_EQ(all.size(), 50u);  // the newest fifty
  EXPECT_EQ(all.back().recordedRun, kRuns);
}

// A file whose pages are damaged fails every read and write; a clear
// replaces it with an empty one, and the history works again.
TEST(ChatHistory, AClearStartsAfreshFromADamagedFile) {
  testsupport::TempDir d;
  {
    auto h = openIn(d);
    for (int i = 0; i < 40; i++) ASSERT_TRUE(h->record("k", std::string(3000, 'p'), std::string(3000, 'a'), ""));
    h->close();
  }
  // Pages past the schema's, overwritten: the tables' contents are garbage.
  const std::string db = d.file("conversations.db");
  {
    std::string bytes = testsupport::ReadAll(db);
    ASSERT_GT(bytes.size(), 14u * 4096);
    std::fill(bytes.begin() + 3 * 4096, bytes.begin() + 13 * 4096, '\x5a');
    ASSERT_TRUE(base::WriteFile(db, bytes, 0600));
  }
  auto h = openIn(d);
  auto broken = h->record("k", "x", "y", "");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(convo::sqlitestore::ErrDamaged)) << broken.error().message();

  auto cleared = h->clear();
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(h->isOpen());
  EXPECT_TRUE(h->load("k").empty());
  ASSERT_TRUE(h->record("k", "again", "fine", ""));
  auto turns = h->load("k");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Prompt, "again");
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A history that cannot be opened says so for every exchange it is given,
// with the cause: a file that is not a database, a folder in its place,
// and (checked without root) a home folder that cannot be written. Only a
// damaged file is made anew by a clear.
TEST(ChatHistory, AHistoryThatCannotBeOpenedRefusesEveryExchange) {
  auto check = [](const std::string& dir, const std::string& cause, bool damaged) {
    auto h = chatHistory::openOrClosed(dir);
    EXPECT_FALSE(h->isOpen()) << cause;
    auto why = h->openError();
    ASSERT_TRUE(why.has_value()) << cause;
    EXPECT_TRUE(base::HasPrefix(why->message(), cause)) << why->message();
    EXPECT_EQ(why->Is(convo::sqlitestore::ErrDamaged), damaged) << why->message();
    for (int i = 0; i < 2; i++) {
      auto st = h->record("k", "hello " + std::to_string(i), "answer", "");
      ASSERT_FALSE(st) << cause;
      EXPECT_EQ(historyNote(st.error()),
                "not saved to history: the history could not be opened (" + why->message() + ")");
    }
    EXPECT_TRUE(h->record("k", " ", "", ""));  // nothing to store is no failure
    EXPECT_TRUE(h->load("k").empty());
  };
  {
    testsupport::TempDir d;
    ASSERT_TRUE(base::WriteFile(d.file("conversations.db"), std::string(8192, 'z'), 0600));
    check(d.path(), "qel: open history db: ", true);
    // The clear makes it anew: exchanges are kept again.
    auto h = chatHistory::openOrClosed(d.path());
    ASSERT_TRUE(h->clear());
    EXPECT_FALSE(h->openError().has_value());
    EXPECT_TRUE(h->record("k", "kept", "yes", ""));
    EXPECT_EQ(h->load("k").size(), 1u);
  }
  {
    testsupport::TempDir d;
    ASSERT_TRUE(base::MkdirAll(d.file("conversations.db"), 0700));
    check(d.path(), "qel: open history db: ", false);
  }
  testsupport::RunUnprivileged([&](const std::string& dir) {
    ASSERT_TRUE(base::MkdirAll(dir + "/home", 0700));
    ASSERT_EQ(::chmod((dir + "/home").c_str(), 0500), 0);
    check(dir + "/home", "qel: ", false);
  });
  // A history that close closed (the console stopping) refuses nothing.
  testsupport::TempDir d;
  auto h = openIn(d);
  h->close();
  EXPECT_TRUE(h->record("k", "late", "answer", ""));
  EXPECT_FALSE(h->openError().has_value());
}

// The cause a note carries is bounded.
TEST(ChatHistory, TheOpeningsCauseIsBounded) {
  auto h = chatHistory::closedAt("/nowhere", base::Error::New(std::string(1000, 'x')));
  auto st = h->record("k", "p", "a", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the history could not be opened (" + std::string(300, 'x') + "\u2026)");
}

}  // namespace
}  // namespace qelconsole
