#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "convo/sqlitestore/sqlitestore.h"
#include "convo/sqlitestore/store_internal.h"
#include "platform/process.h"
#include "testsupport/files_testing.h"

namespace convo::sqlitestore {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The context for calls where cancellation is not the subject. EndedContextsAreRefused derives its
// cancelled and timed contexts from it, and then uses it again to look at what was stored.
const base::Context kBg = base::Context::Background();

// A clock that tests set and move by hand.
class FakeClock {
 public:
  explicit FakeClock(base::SysTime t) : t_(t) {}
  // The returned function holds a bare pointer to this object, so the FakeClock must live as long
  // as a store that calls it. In the fixture it does: the clock is a member, while the stores are
  // locals of the test body and go first.
  Clock clock() {
    return [this] {
      std::lock_guard l(mu_);
      return t_;
    };
  }
  void Set(base::SysTime t) {
    std::lock_guard l(mu_);
    t_ = t;
  }
  void Advance(nanoseconds d) {
    std::lock_guard l(mu_);
    t_ += d;
  }

 private:
  // Guards t_, because a store may ask for the time on a different thread from the one that moves
  // the clock.
  std::mutex mu_;
  base::SysTime t_;
};

// 2026-01-01T00:00:00.123456Z, on a whole microsecond.
const base::SysTime kT0 = base::SysTime(std::chrono::seconds(1767225600)) + microseconds(123456);

int64_t micros(base::SysTime t) { return internal::toMicros(t); }

// Throws instead of using ASSERT, which cannot be used in a function that returns a value;
// GoogleTest reports the exception as a failure of the running test. `ttl` counts days: with 30, a
// conversation created at kT0 expires at kT0 + 720 hours. Without `now` an empty Clock is passed
// on, for tests that do not compare exact times.
std::shared_ptr<Store> mustOpen(const std::string& dir, int ttl = 30, Clock now = nullptr) {
  auto s = Open(dir, ttl, std::move(now));
  if (!s) throw std::runtime_error(s.error().message());
  return *s;
}

// Runs /usr/bin/python3 (through PATH) with `code`; its standard output
// with standard error mixed in, then the failure of a bad exit on a line
// of its own.
std::string python(const std::string& code) {
  // A missing interpreter or a failed start comes back as ordinary output. The caller then fails
  // to parse it as JSON and prints it, so the reason shows up in the test log.
  auto py = platform::LookPath("python3");
  if (!py) return "no python3";
  platform::ProcessSpec spec;
  spec.program = *py;
  spec.args = {"-c", code};
  spec.env = platform::CurrentEnviron();
  // Puts a Python traceback into the returned text, where the caller's failure message shows it.
  spec.stderr_to_stdout = true;
  auto p = platform::Process::Start(spec);
  if (!p) return p.error().message();
  // The output is read before waiting for the exit. The other way round, a child that filled the
  // pipe would block on its write while this side blocked in Wait.
  std::string out = testsupport::ReadStream((*p)->stdout_fd());
  auto st = (*p)->Wait();
  if (!st) out += "\n" + st.error().message();
  return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files, and the clock
// starts at kT0 each time.
class StoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_;
  FakeClock clock_{kT0};
};

TEST_F(StoreTest, OpenMakesTheFolderAndFileWithTheirModes) {
  // With a umask of 0 the modes seen below are those the store asks for. Under a common umask such
  // as 022, a file created too open could have some of its bits masked away and the mistake would
  // be hidden.
  testsupport::UmaskGuard umask(0);
  std::string dir = tmp_.file("a/b/home");
  auto s = mustOpen(dir);
  std::string db = base::JoinPath(dir, "conversations.db");
  EXPECT_EQ(s->Path(), db);
  EXPECT_EQ(testsupport::ModeOf(dir), 0700u);
  // The folders made on the way to the data folder must be as private as the data folder itself.
  EXPECT_EQ(testsupport::ModeOf(tmp_.file("a")), 0700u);
  EXPECT_EQ(testsupport::ModeOf(db), 0600u);
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(s->Append(kBg, "local", c->ConversationID, {{"user", "hi", ""}}));
  // The write-ahead log's companions lie beside the file, no more open than it.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Checked while the store is open, since SQLite normally removes both companions when the last
    // connection closes. The mask 0077 picks the group and other bits: 0600 & 0077 is 0, while
    // 0644 & 0077 is 0044 and would fail.
    ASSERT_TRUE(base::PathExists(db + suffix)) << suffix;
    EXPECT_EQ(testsupport::ModeOf(db + suffix) & 0077, 0u) << suffix;
  }
  s->Close();

  // Every opening sets the mode again and keeps what the file holds.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  auto again = mustOpen(dir);
  // The chmod above opened the file to 0644. Getting 0600 back shows that the mode is set on an
  // existing file too, not just when the file is created.
  EXPECT_EQ(testsupport::ModeOf(db), 0600u);
  auto got = again->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->MessageCount, 1);
}

TEST_F(StoreTest, ConnectionSettingsAndSchemaReadBack) {
  auto s = mustOpen(tmp_.path());
  // Per-connection settings, read on the store's own connection.
  for (auto [pragma, want] : {std::pair{"busy_timeout", "5000"}, {"foreign_keys", "1"}, {"journal_mode", "wal"}}) {
    // busy_timeout and foreign_keys belong to a connection, so another client would report its own
    // values. SQLite leaves foreign keys off unless a connection turns them on, and the cascade
    // from conversations to their messages works only while they are on. The timeout is in
    // milliseconds, so 5000 is five seconds.
    auto v = internal::StorePeer::Pragma(*s, pragma);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, want) << pragma;
  }

  // The file itself, read by another SQLite client while the store is open.
  const std::string script = R"PY(
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
out = {"journal_mode": db.execute("PRAGMA journal_mode").fetchone()[0]}
for t in ("conversations", "conversation_messages"):
    out[t] = [[r[1], r[2], r[3], r[4], r[5]] for r in db.execute("PRAGMA table_info(%s)" % t)]
out["fk"] = [[r[2], r[3], r[4], r[6]] for r in db.execute("PRAGMA foreign_key_list(conversation_messages)")]
idx = {}
for (name, tbl) in db.execute("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"):
    idx[name] = [tbl] + [[r[2], r[3]] for r in db.execute("PRAGMA index_xinfo(%s)" % name) if r[5]]
out["indexes"] = idx
print(json.dumps(out, sort_keys=True))
)PY";
  // python() takes code and no arguments, so a first line sets sys.argv by hand. The script then
  // finds the database path at sys.argv[1], just after the placeholder 'x'. Quoting keeps a path
  // with quotes or backslashes a single string literal.
  std::string out = python("import sys; sys.argv = ['x', " + base::Quote(s->Path()) + "]\n" + script);
  auto got = base::Parse(out);
  ASSERT_TRUE(got) << out;
  // A column row reads name, type, NOT NULL flag, default, primary key position: ["title", "TEXT",
  // 1, "''", 0] is a required text column defaulting to the empty string. The foreign key row
  // reads target table, local column, target column, delete action. An index lists its table, then
  // column and descending flag, so ["updated_at", 1] sorts newest first. The script skips SQLite's
  // automatic indexes, which have no SQL text, and the non-key columns of each index.
  auto want = base::Parse(R"({
    "journal_mode": "wal",
    "conversations": [
      ["conversation_id", "TEXT", 0, null, 1],
      ["tenant_id", "TEXT", 1, null, 0],
      ["title", "TEXT", 1, "''", 0],
      ["agent_ref", "TEXT", 1, "''", 0],
      ["created_at", "INTEGER", 1, null, 0],
      ["updated_at", "INTEGER", 1, null, 0],
      ["expires_at", "INTEGER", 1, null, 0]],
    "conversation_messages": [
      ["message_id", "TEXT", 0, null, 1],
      ["conversation_id", "TEXT", 1, null, 0],
      ["tenant_id", "TEXT", 1, null, 0],
      ["role", "TEXT", 1, null, 0],
      ["content", "TEXT", 1, null, 0],
      ["run_id", "TEXT", 1, "''", 0],
      ["created_at", "INTEGER", 1, null, 0]],
    "fk": [["conversations", "conversation_id", "conversation_id", "CASCADE"]],
    "indexes": {
      "idx_conversations_tenant_updated": ["conversations", ["tenant_id", 0], ["updated_at", 1]],
      "idx_conversations_expires": ["conversations", ["expires_at", 0]],
      "idx_conversation_messages_thread": ["conversation_messages", ["conversation_id", 0], ["created_at", 0]],
      "idx_conversation_messages_run": ["conversation_messages", ["tenant_id", 0], ["run_id", 0]]}
  })");
  ASSERT_TRUE(want);
  EXPECT_EQ(*got, *want) << base::Marshal(*got, 2);

  // Opening again over the existing schema changes nothing.
  s->Close();
  EXPECT_TRUE(Open(tmp_.path(), 30));
}

TEST_F(StoreTest, OpenRefusesWhatIsNotADatabaseFolderOrFile) {
  struct Case {
    const char* label;
    std::function<std::string(const std::string& root)> setup;  // returns the data folder
    std::string want_prefix;
    bool damaged = false;  // the failure says the file is damaged
  };
  const std::vector<Case> cases = {
      {"data folder is a file",
       [](const std::string& root) {
         std::string p = base::JoinPath(root, "plain");
         (void)base::WriteFile(p, "x", 0600);
         return p;
       },
       "qel: create history dir: "},
      {"database path is a folder",
       [](const std::string& root) {
         (void)base::MkdirAll(base::JoinPath(root, "conversations.db"), 0700);
         return root;
       },
       "qel: open history db: "},
      {"database file holds something else",
       [](const std::string& root) {
         (void)base::WriteFile(base::JoinPath(root, "conversations.db"), std::string(4096, 'z'), 0600);
         // A SQLite database starts with a fixed header string. 4096 bytes of 'z' do not have it,
         // so SQLite refuses the file as not being a database, and this is the one case expected
         // to carry ErrDamaged.
         return root;
       },
       "qel: open history db: ", true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    std::string dir = c.setup(root.path());
    // Taken after the setup and before Open, so that any difference found later comes from the
    // opening itself.
    auto before = testsupport::Snapshot(root.path());
    auto s = Open(dir, 30);
    ASSERT_FALSE(s) << c.label;
    EXPECT_TRUE(base::HasPrefix(s.error().message(), c.want_prefix)) << c.label << ": " << s.error().message();
    // Compared in both directions: a folder in the file's place is a failure to open but must not
    // be reported as damage, or a caller acting on ErrDamaged would treat it as a broken database.
    EXPECT_EQ(s.error().Is(ErrDamaged), c.damaged) << c.label;
    if (std::string(c.label) != "data folder is a file") {
      // A file that is not ours is left as it was (modes aside: the opening sets 0600 first).
      auto after = testsupport::Snapshot(root.path(), {"conversations.db-wal", "conversations.db-shm"});
      EXPECT_EQ(after, before) << c.label;
    }
  }
}

TEST_F(StoreTest, IdsCarryPrefixNanosecondsAndRandomHex) {
  auto s = mustOpen(tmp_.path());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  auto msgs = s->Append(kBg, "local", c->ConversationID, {{"user", "a", ""}, {"assistant", "b", ""}});
  ASSERT_TRUE(msgs) << msgs.error().message();
  // An id such as "conv_1767225600123456789_0a1b..." splits at "_" into three parts, which also
  // means the prefix itself has no underscore. Unix time in nanoseconds has 19 digits from 2001
  // until 2286, and 8 random bytes make 16 hexadecimal digits. A failed ASSERT here leaves just
  // this lambda, and the remaining ids are still checked.
  auto check = [](const std::string& id, std::string_view prefix) {
    auto parts = base::Split(id, "_");
    ASSERT_EQ(parts.size(), 3u) << id;
    EXPECT_EQ(parts[0], prefix) << id;
    EXPECT_EQ(parts[1].size(), 19u) << id;
    EXPECT_TRUE(std::all_of(parts[1].begin(), parts[1].end(), ::isdigit)) << id;
    EXPECT_EQ(parts[2].size(), 16u) << id;
    EXPECT_TRUE(std::all_of(parts[2].begin(), parts[2].end(), [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    })) << id;
  };
  check(c->ConversationID, "conv");
  check((*msgs)[0].MessageID, "msg");
  check((*msgs)[1].MessageID, "msg");
  // Both ids come from one Append and may be minted very close together. They must differ even so,
  // because message_id is the primary key.
  EXPECT_NE((*msgs)[0].MessageID, (*msgs)[1].MessageID);
}

TEST_F(StoreTest, AppendsWithinOneMicrosecondStayInOrder) {
  auto s = mustOpen(tmp_.path(), 30, clock_.clock());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  // Times are stored in whole microseconds. kT0 lies on one, so it comes back exactly and can be
  // compared with ==.
  EXPECT_EQ(c->CreatedAt, kT0);
  EXPECT_EQ(c->UpdatedAt, kT0);
  EXPECT_EQ(c->ExpiresAt, kT0 + hours(24 * 30));

  // The clock stands still: every append lands after the last message.
  auto first = s->Append(kBg, "local", c->ConversationID, {{"user", "q1", "r1"}, {"assistant", "a1", "r1"}});
  auto second = s->Append(kBg, "local", c->ConversationID, {{"user", "q2", ""}, {"assistant", "a2", ""}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Message times must differ, since they give the thread its order. The first batch starts at the
  // clock's time and takes kT0 and kT0 + 1 µs. The second finds the clock no later than the last
  // message, starts 1 µs after it, and takes + 2 µs and + 3 µs.
  EXPECT_EQ((*first)[0].CreatedAt, kT0);
  EXPECT_EQ((*first)[1].CreatedAt, kT0 + microseconds(1));
  EXPECT_EQ((*second)[0].CreatedAt, kT0 + microseconds(2));
  EXPECT_EQ((*second)[1].CreatedAt, kT0 + microseconds(3));
  EXPECT_EQ((*first)[0].RunID, "r1");

  // Neither base time was after the update time: each moved it one
  // millisecond on, and the expiry with it.
  auto got = s->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got);
  // Traced: the first base time kT0 equals the update time kT0, which moves to kT0 + 1 ms. The
  // second base time, kT0 + 2 µs, is still before that, so it moves to kT0 + 2 ms. The expiry is
  // the update time plus the store's 30 days.
  EXPECT_EQ(got->UpdatedAt, kT0 + milliseconds(2));
  EXPECT_EQ(got->ExpiresAt, kT0 + milliseconds(2) + hours(24 * 30));
  EXPECT_EQ(got->MessageCount, 4);

  // A later clock is the base time itself.
  clock_.Advance(std::chrono::seconds(5));
  auto third = s->Append(kBg, "local", c->ConversationID, {{"user", "q3", ""}});
  ASSERT_TRUE(third);
  // kT0 + 5 s is past both the last message at kT0 + 3 µs and the update time at kT0 + 2 ms, so
  // neither pushes the new times forward.
  EXPECT_EQ((*third)[0].CreatedAt, kT0 + std::chrono::seconds(5));
  got = s->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UpdatedAt, kT0 + std::chrono::seconds(5));

  // A clock that went back still orders after the last message.
  clock_.Set(kT0 - hours(1));
  auto fourth = s->Append(kBg, "local", c->ConversationID, {{"user", "q4", ""}});
  ASSERT_TRUE(fourth);
  EXPECT_EQ((*fourth)[0].CreatedAt, kT0 + std::chrono::seconds(5) + microseconds(1));

  auto all = s->Messages(kBg, "local", c->ConversationID, 0);
  ASSERT_TRUE(all);
  std::vector<std::string> texts;
  for (const auto& m : *all) texts.push_back(m.Content);
  // Reading back gives the order of the appends even though the clock stood still, jumped ahead
  // and then went back in between.
  EXPECT_EQ(texts, (std::vector<std::string>{"q1", "a1", "q2", "a2", "q3", "q4"}));
}

TEST_F(StoreTest, RefusedAppendsWriteNothing) {
  auto s = mustOpen(tmp_.path(), 30, clock_.clock());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  // Built from the limit constant, so this string is exactly as long as allowed and one more
  // character makes it too long. The expected text below spells out 32768 and has to change
  // together with the constant.
  const std::string at_limit(kMaxMessageBytes, 'x');
  struct Case {
    const char* label;
    std::vector<NewMessage> msgs;
    std::string want;
  };
  // Two of the cases put a good message before the bad one. A store that wrote messages as it
  // checked them would leave the good one behind, and the count of 0 below would catch it.
  const std::vector<Case> cases = {
      {"one byte over the limit after a good one",
       {{"user", at_limit, ""}, {"assistant", at_limit + "y", ""}},
       "invalid conversation request: a message may be at most 32768 bytes, got 32769"},
      {"blank content",
       {{"user", "ok", ""}, {"user", " \t\n", ""}},
       "invalid conversation request: a message needs content"},
      {"empty content", {{"user", "", ""}}, "invalid conversation request: a message needs content"},
  };
  for (const auto& tc : cases) {
    // Moves the time on so that a refused append which still touched the conversation would show:
    // its update time would no longer be kT0.
    clock_.Advance(std::chrono::seconds(1));
    auto r = s->Append(kBg, "local", c->ConversationID, tc.msgs);
    ASSERT_FALSE(r) << tc.label;
    EXPECT_EQ(r.error().message(), tc.want) << tc.label;
    EXPECT_TRUE(r.error().Is(ErrInvalidRequest)) << tc.label;
    auto got = s->Get(kBg, "local", c->ConversationID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MessageCount, 0) << tc.label;
    EXPECT_EQ(got->UpdatedAt, kT0) << tc.label;
    EXPECT_EQ(got->ExpiresAt, kT0 + hours(24 * 30)) << tc.label;
  }

  // Exactly at the limit is stored whole.
  auto ok = s->Append(kBg, "local", c->ConversationID, {{"user", at_limit, ""}});
  ASSERT_TRUE(ok) << ok.error().message();
  auto msgs = s->Messages(kBg, "local", c->ConversationID, 0);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Content, at_limit);

  // An empty list does nothing, not even look for the conversation.
  auto none = s->Append(kBg, "local", "conv_missing", {});
  ASSERT_TRUE(none);
  // "conv_missing" was never created, so a lookup would have ended in an error instead of an empty
  // result.
  EXPECT_TRUE(none->empty());
}

// Roles are trimmed and lowercased, and what is then neither "assistant" nor "system" is stored as
// "user". So " Assistant\n" becomes "assistant", while "tool" and the empty role become "user" and
// are not refused.
TEST_F(StoreTest, RolesAreNormalised) {
  auto s = mustOpen(tmp_.path());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Assistant\n", "assistant"}, {"SYSTEM", "system"}, {"tool", "user"}, {"", "user"}, {"user", "user"}};
  std::vector<NewMessage> in;
  // The text in front keeps the content from being blank even for the empty role. Otherwise Append
  // would refuse the whole batch for its content.
  for (const auto& [role, _] : cases) in.push_back({role, "text of " + role, ""});
  auto stored = s->Append(kBg, "local", c->ConversationID, in);
  ASSERT_TRUE(stored);
  auto read = s->Messages(kBg, "local", c->ConversationID, 0);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), cases.size());
  // Checks the records Append returns as well as those read from the file, so a caller gets the
  // normalised role without reading again.
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ((*stored)[i].Role, cases[i].second) << base::Quote(cases[i].first);
    EXPECT_EQ((*read)[i].Role, cases[i].second) << base::Quote(cases[i].first);
  }
}

TEST_F(StoreTest, LifetimesAndExpiry) {
  auto s = mustOpen(tmp_.path(), 1, clock_.clock());
  // The lifetime argument has three meanings. Zero takes the store's own lifetime, here one day; a
  // positive value counts from creation; a negative one puts the expiry in the past, giving a
  // conversation that is expired from the start without moving the clock.
  auto expired = s->Create(kBg, "local", "gone", "k", -std::chrono::duration_cast<nanoseconds>(hours(1)));
  // Far enough back that the expiry lies before 1970.
  auto ancient = s->Create(kBg, "local", "older", "k", -std::chrono::duration_cast<nanoseconds>(hours(24 * 365 * 200)));
  auto fixed = s->Create(kBg, "local", "two hours", "k", std::chrono::duration_cast<nanoseconds>(hours(2)));
  auto sliding = s->Create(kBg, "local", "store lifetime", "k", nanoseconds::zero());
  ASSERT_TRUE(expired && ancient && fixed && sliding);
  EXPECT_EQ(expired->ExpiresAt, kT0 - hours(1));
  EXPECT_EQ(fixed->ExpiresAt, kT0 + hours(2));
  EXPECT_EQ(sliding->ExpiresAt, kT0 + hours(24));

  // An expired conversation answers Get, Append and Messages just as one that does not exist. Its
  // row is still in the file, as the listing with include_expired shows further down.
  for (const auto* id : {&expired->ConversationID, &ancient->ConversationID}) {
    auto g = s->Get(kBg, "local", *id);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(ErrConversationNotFound));
    EXPECT_EQ(g.error().message(), "conversation not found");
    auto a = s->Append(kBg, "local", *id, {{"user", "x", ""}});
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(ErrConversationNotFound));
    auto m = s->Messages(kBg, "local", *id, 0);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrConversationNotFound));
  }
  auto titles = [&](bool include_expired) {
    std::set<std::string> out;
    // EXPECT, because this lambda returns a value and ASSERT would not compile in it. The test
    // goes on after a failure, so the result is checked again before it is used.
    auto l = s->List(kBg, "local", 0, include_expired);
    EXPECT_TRUE(l) << l.error().message();
    if (l)
      for (const auto& c : *l) out.insert(c.Title);
    return out;
  };
  EXPECT_EQ(titles(false), (std::set<std::string>{"two hours", "store lifetime"}));
  EXPECT_EQ(titles(true), (std::set<std::string>{"gone", "older", "two hours", "store lifetime"}));

  // Appends slide the store's lifetime forward; an untouched conversation
  // expires at its own time.
  clock_.Advance(hours(20));
  // The append at 20 hours moves the expiry to 20 + 24 = 44 hours after creation. At 40 hours the
  // conversation is still there, though its first expiry of 24 hours has passed, while the
  // untouched one ended at 2 hours. The last step reaches 44 hours and 1 µs, which is just too
  // late.
  ASSERT_TRUE(s->Append(kBg, "local", sliding->ConversationID, {{"user", "keep me", ""}}));
  clock_.Advance(hours(20));  // 40 hours after creation
  EXPECT_TRUE(s->Get(kBg, "local", sliding->ConversationID));
  EXPECT_FALSE(s->Get(kBg, "local", fixed->ConversationID));
  clock_.Advance(hours(4) + microseconds(1));  // just past 24 hours after the append
  EXPECT_FALSE(s->Get(kBg, "local", sliding->ConversationID));
  EXPECT_EQ(titles(false), std::set<std::string>{});
}

TEST_F(StoreTest, HugeLifetimesDoNotOverflow) {
  // This many days, about 2.1 billion, comes to some 1.9e20 microseconds, far more than the 9.2e18
  // a 64-bit integer holds. The expiry has to stop at the end of the range; a wrapped sum could
  // land in the past and make a new conversation look expired.
  auto s = mustOpen(tmp_.path(), std::numeric_limits<int>::max(), clock_.clock());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::max());
  ASSERT_TRUE(c);
  // A lower bound and not an exact time, because the result is held at the end of what SysTime can
  // represent, about the year 2262. 200 years after kT0 still lies inside that range.
  EXPECT_GT(c->ExpiresAt, kT0 + hours(24 * 365 * 200));
  ASSERT_TRUE(s->Append(kBg, "local", c->ConversationID, {{"user", "x", ""}}));
  auto got = s->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GT(got->ExpiresAt, kT0 + hours(24 * 365 * 200));
  auto sliding = s->Create(kBg, "local", "t2", "k", nanoseconds::zero());
  ASSERT_TRUE(sliding);
  EXPECT_TRUE(s->Get(kBg, "local", sliding->ConversationID));
}

TEST_F(StoreTest, ListAndMessageLimits) {
  auto s = mustOpen(tmp_.path(), 30, clock_.clock());
  // 210 conversations exceed the largest page of 200, so the cap can be seen. The clock moves
  // before each creation, giving every one its own update time; without that the strict
  // newest-first check below could not hold.
  for (int i = 0; i < 210; i++) {
    clock_.Advance(microseconds(10));
    ASSERT_TRUE(s->Create(kBg, "local", fmt::format("c{:03}", i), "k", nanoseconds::zero()));
  }
  ASSERT_TRUE(s->Create(kBg, "other", "not local", "k", nanoseconds::zero()));
  struct Case {
    int limit;
    size_t want;
  };
  // Zero and negative limits mean the default of 25, and anything above 200 is cut to 200 without
  // an error.
  for (auto [limit, want] : {Case{0, 25}, Case{-3, 25}, Case{1, 1}, Case{200, 200}, Case{500, 200}}) {
    auto l = s->List(kBg, "local", limit, false);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), want) << limit;
    EXPECT_EQ(l->front().Title, "c209") << limit;  // newest first
    for (size_t i = 1; i < l->size(); i++) EXPECT_GT((*l)[i - 1].UpdatedAt, (*l)[i].UpdatedAt);
    for (const auto& c : *l) EXPECT_EQ(c.TenantID, "local");
  }

  auto c = s->Create(kBg, "local", "thread", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  std::vector<NewMessage> batch;
  // 45 messages are five more than the default page of 40, so a default read has to leave some
  // out.
  for (int i = 0; i < 45; i++) batch.push_back({"user", fmt::format("m{:02}", i), ""});
  ASSERT_TRUE(s->Append(kBg, "local", c->ConversationID, batch));
  struct MsgCase {
    int limit;
    std::string first, last;
    size_t size;
  };
  // The limit picks the newest messages, yet they come back oldest first. With the default, m00 to
  // m04 drop out and the page runs from m05 to m44; a limit of 3 gives m42, m43, m44; 1000 gives
  // all 45.
  for (const auto& mc : {MsgCase{0, "m05", "m44", 40}, MsgCase{-1, "m05", "m44", 40}, MsgCase{3, "m42", "m44", 3},
                         MsgCase{1000, "m00", "m44", 45}}) {
    auto m = s->Messages(kBg, "local", c->ConversationID, mc.limit);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), mc.size) << mc.limit;
    EXPECT_EQ(m->front().Content, mc.first) << mc.limit;
    EXPECT_EQ(m->back().Content, mc.last) << mc.limit;
  }
}

TEST_F(StoreTest, TenantsAreApart) {
  auto s = mustOpen(tmp_.path());
  auto mine = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(s->Append(kBg, "local", mine->ConversationID, {{"user", "x", ""}}));
  auto g = s->Get(kBg, "someone", mine->ConversationID);
  ASSERT_FALSE(g);
  // Another tenant's conversation is reported as not found, so the answer does not reveal that the
  // id exists.
  EXPECT_TRUE(g.error().Is(ErrConversationNotFound));
  auto a = s->Append(kBg, "someone", mine->ConversationID, {{"user", "x", ""}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrConversationNotFound));
  // Listing a tenant without conversations succeeds with an empty list, even when expired ones are
  // asked for.
  auto l = s->List(kBg, "someone", 0, true);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());

  auto e = s->Create(kBg, "", "t", "k", nanoseconds::zero());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid conversation request: tenant is required");
  EXPECT_TRUE(e.error().Is(ErrInvalidRequest));
}

TEST_F(StoreTest, HostileTextIsStoredAsGiven) {
  auto s = mustOpen(tmp_.path());
  const std::string sql = "x'); DROP TABLE conversations; --";
  const std::string quotes = "\"'`\\ %_ ?1 :name @v $v";
  // The NUL is added as a string of its own, because a string made from a plain literal would end
  // at it and the text after it would be lost.
  const std::string invalid = std::string("bad \xff\xfe bytes \xc3 and a NUL ") + std::string(1, '\0') + " end";
  std::string title_300;  // 150 two-byte characters: byte 200 is the end of a character
  for (int i = 0; i < 150; i++) title_300 += "\xC3\xA9";
  // The title limit is 200 bytes and must not split a character. title_300 has 300 bytes and a
  // character ends at byte 200, so 200 are kept. With the "a" in front, characters end at 1, 3,
  // ... 199, 201, so the cut falls back to 199.
  std::string title_odd = "a" + title_300;  // byte 200 falls inside a character

  struct Case {
    const char* label;
    std::string tenant, title, agent_ref, content, run_id;
    std::string want_title;
  };
  // Validity matters just for titles over the limit. The short invalid text is kept as it is,
  // title included, while the long title is cut at its first bad byte: "ok", then 0xFF, then 300
  // letters leaves "ok".
  const std::vector<Case> cases = {
      {"SQL in every text", sql, sql, sql, sql, sql, sql},
      {"quotes and placeholders", quotes, quotes, quotes, quotes, quotes, quotes},
      {"invalid UTF-8 and NUL kept byte for byte", invalid, invalid, invalid, invalid, invalid, invalid},
      {"long title cut at a character end", "local", title_300, "k", "c", "", title_300.substr(0, 200)},
      {"long title cut before a character", "local", title_odd, "k", "c", "", title_odd.substr(0, 199)},
      // A long title is cut to its longest valid prefix: here the bytes before the bad one.
      {"long title with a bad byte", "local", "ok\xff" + std::string(300, 'a'), "k", "c", "", "ok"},
  };
  for (const auto& c : cases) {
    auto conv = s->Create(kBg, c.tenant, c.title, c.agent_ref, nanoseconds::zero());
    ASSERT_TRUE(conv) << c.label << ": " << conv.error().message();
    EXPECT_EQ(conv->Title, c.want_title) << c.label;
    ASSERT_TRUE(s->Append(kBg, c.tenant, conv->ConversationID, {{"user", c.content, c.run_id}})) << c.label;
    auto got = s->Get(kBg, c.tenant, conv->ConversationID);
    ASSERT_TRUE(got) << c.label;
    EXPECT_EQ(got->TenantID, c.tenant) << c.label;
    EXPECT_EQ(got->Title, c.want_title) << c.label;
    EXPECT_EQ(got->AgentRef, c.agent_ref) << c.label;
    EXPECT_LE(got->Title.size(), 200u) << c.label;
    auto msgs = s->Messages(kBg, c.tenant, conv->ConversationID, 0);
    ASSERT_TRUE(msgs) << c.label;
    ASSERT_EQ(msgs->size(), 1u) << c.label;
    EXPECT_EQ((*msgs)[0].Content, c.content) << c.label;
    EXPECT_EQ((*msgs)[0].RunID, c.run_id) << c.label;
    EXPECT_EQ((*msgs)[0].TenantID, c.tenant) << c.label;
  }
  // Nothing was run as SQL: every conversation is still there.
  auto l = s->List(kBg, sql, 0, true);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->size(), 1u);
}

TEST_F(StoreTest, ConcurrentAppendsKeepEachBatchWholeAndInOrder) {
  auto s = mustOpen(tmp_.path());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  constexpr int kThreads = 8, kRounds = 15;
  // The threads count failures instead of asserting, since ASSERT would just leave the lambda. The
  // total is checked after the join, when no thread is writing any more.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        auto a =
            s->Append(kBg, "local", c->ConversationID,
                      {{"user", fmt::format("{}/{}/q", t, r), ""}, {"assistant", fmt::format("{}/{}/a", t, r), ""}});
        if (!a) failures++;
        // Readers meanwhile.
        if (!s->Messages(kBg, "local", c->ConversationID, 10)) failures++;
        if (!s->List(kBg, "local", 0, false)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // 8 threads with 15 rounds of 2 messages make 240. The limit of 250 leaves room for surplus
  // messages to show up in the size check.
  auto msgs = s->Messages(kBg, "local", c->ConversationID, kThreads * kRounds * 2 + 10);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), size_t{kThreads * kRounds * 2});
  std::map<int, int> next_round;  // per thread, rounds appear in order
  // Walks the thread in pairs: a question must be followed directly by its own answer, 1 µs later,
  // or another batch got in between. For "3/7/q", stoi stops at the slash and gives thread 3, and
  // the text after the slash gives round 7. next_round starts at 0 for each thread, so a skipped
  // or swapped round fails.
  for (size_t i = 0; i < msgs->size(); i += 2) {
    const auto& q = (*msgs)[i];
    const auto& a = (*msgs)[i + 1];
    ASSERT_TRUE(base::HasSuffix(q.Content, "/q")) << i << " " << q.Content;
    EXPECT_EQ(a.Content, q.Content.substr(0, q.Content.size() - 1) + "a") << i;
    EXPECT_EQ(a.CreatedAt, q.CreatedAt + microseconds(1)) << i;
    int t = std::stoi(q.Content), r = std::stoi(q.Content.substr(q.Content.find('/') + 1));
    EXPECT_EQ(r, next_round[t]++) << q.Content;
  }
  for (size_t i = 1; i < msgs->size(); i++) EXPECT_LT((*msgs)[i - 1].CreatedAt, (*msgs)[i].CreatedAt) << i;
  auto got = s->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MessageCount, kThreads * kRounds * 2);
}

// A clear through one store empties every tenant's conversations for every
// store open on the file, which stays the same file and goes on taking
// writes from both; the log is folded in and emptied.
TEST_F(StoreTest, ClearEmptiesTheFileForEveryStoreOnIt) {
  std::string dir = tmp_.file("home");
  // Two stores on one file, each with its own connection. What one changes, the other can learn
  // only through the file.
  auto a = mustOpen(dir), b = mustOpen(dir);
  auto kept = a->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(kept);
  ASSERT_TRUE(a->Append(kBg, "local", kept->ConversationID, {{"user", "hi", ""}, {"assistant", "there", ""}}));
  auto other = b->Create(kBg, "other", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(other);
  struct stat before {};
  ASSERT_EQ(::stat(a->Path().c_str(), &before), 0);

  ASSERT_TRUE(b->Clear(kBg));
  struct stat after {};
  ASSERT_EQ(::stat(a->Path().c_str(), &after), 0);
  // The inode number tells whether it is still the same file. If Clear deleted and recreated it,
  // the other store would keep its connection to the removed file and its writes would be lost.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testsupport::ModeOf(a->Path() + "-wal"), 0600u);
  // The log must exist and be empty. If it cannot be read, "?" takes its place and differs from
  // the expected empty text, so a missing log does not pass as an empty one.
  EXPECT_EQ(base::ReadFile(a->Path() + "-wal").value_or("?"), "");
  for (const auto& s : {a, b}) {
    for (const char* tenant : {"local", "other"}) {
      auto list = s->List(kBg, tenant, 0, true);
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty()) << tenant;
    }
  }
  // Store `a` still holds the id of a conversation that `b` cleared. The append has to find it
  // gone instead of adding messages without a conversation.
  auto gone = a->Append(kBg, "local", kept->ConversationID, {{"user", "late", ""}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(convo::ErrConversationNotFound));

  auto fresh = a->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(a->Append(kBg, "local", fresh->ConversationID, {{"user", "after", ""}}));
  auto seen = b->Messages(kBg, "local", fresh->ConversationID, 0);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].Content, "after");

  a->Close();
  auto closed = a->Clear(kBg);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "qel: clear history: database is closed");
}

TEST_F(StoreTest, ClosedStoreFailsCleanly) {
  auto s = mustOpen(tmp_.path());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);

  // Tasks querying while the store closes under them end with an error.
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  // One slot for each thread. The vector does not grow and each thread writes its own element, so
  // no lock is needed; the slots are read after the join.
  std::vector<base::Error> last(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (;;) {
        base::Error err;
        // Even threads write and odd ones read, so the close meets both kinds of call in progress.
        if (t % 2 == 0) {
          auto r = s->Append(kBg, "local", c->ConversationID, {{"user", "x", ""}});
          if (!r) err = r.error();
        } else {
          auto r = s->Messages(kBg, "local", c->ConversationID, 0);
          if (!r) err = r.error();
        }
        ran++;
        if (err) {
          last[t] = err;
          return;
        }
      }
    });
  }
  // Close once the tasks are under way (bounded: a task that fails early
  // stops counting, and the checks below then fail).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ran.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(ran.load(), 20);
  // Called while the four threads are still looping. Their loops end only on an error, so if calls
  // went on succeeding after the close, the joins below would never return.
  s->Close();
  for (auto& th : threads) th.join();
  // Whatever a call was doing when the store closed, it has to end with ErrClosed and not with
  // some other database error.
  for (const auto& e : last) EXPECT_TRUE(e.Is(ErrClosed)) << e.message();

  s->Close();  // again: nothing happens
  auto g = s->Get(kBg, "local", c->ConversationID);
  ASSERT_FALSE(g);
  // Each operation puts its own words in front of the shared reason "database is closed". These
  // texts are compared in full, so a change of wording in the store has to be made here too.
  EXPECT_EQ(g.error().message(), "qel: get conversation: database is closed");
  auto cr = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().message(), "qel: create conversation: database is closed");
  auto l = s->List(kBg, "local", 0, false);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "qel: list conversations: database is closed");
  auto a = s->Append(kBg, "local", c->ConversationID, {{"user", "x", ""}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "qel: begin append: database is closed");

  // What was stored stays: the file opens again.
  auto again = mustOpen(tmp_.path());
  EXPECT_TRUE(again->Get(kBg, "local", c->ConversationID));
}

TEST_F(StoreTest, EndedContextsAreRefused) {
  auto s = mustOpen(tmp_.path());
  auto c = s->Create(kBg, "local", "t", "k", nanoseconds::zero());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  // The conversation exists and the store is open, so the ended context is the one reason left for
  // a refusal.
  auto g = s->Get(ctx, "local", c->ConversationID);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(base::ErrCanceled)) << g.error().message();
  auto a = s->Append(ctx, "local", c->ConversationID, {{"user", "x", ""}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(base::ErrCanceled)) << a.error().message();
  auto [dctx, dcancel] = base::WithTimeout(kBg, std::chrono::nanoseconds(1));
  // Blocks until the one-nanosecond timeout has ended the context, so List is sure to start with
  // an expired one and does not race the timer.
  dctx.Wait();
  auto l = s->List(dctx, "local", 0, false);
  ASSERT_FALSE(l);
  // Running out of time and being cancelled are separate errors, which lets a caller tell them
  // apart.
  EXPECT_TRUE(l.error().Is(base::ErrDeadline)) << l.error().message();
  dcancel();
  // Nothing was stored by the refused append.
  auto got = s->Get(kBg, "local", c->ConversationID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MessageCount, 0);
}

TEST(StoreTimes, MicrosecondConversions) {
  // The 999 nanoseconds beyond the whole microsecond are dropped, not rounded up.
  EXPECT_EQ(internal::toMicros(kT0 + nanoseconds(999)), micros(kT0));
  // Rounding goes down before 1970 as well: one nanosecond before the epoch gives -1, where plain
  // integer division would cut towards zero and give 0.
  EXPECT_EQ(internal::toMicros(base::SysTime(nanoseconds(-1))), -1);
  EXPECT_EQ(internal::fromMicros(micros(kT0)), kT0);
  // SysTime counts nanoseconds in 64 bits, so the largest number of microseconds does not fit. The
  // result stops at the last whole microsecond that does, the maximum divided by 1000.
  EXPECT_EQ(internal::fromMicros(std::numeric_limits<int64_t>::max()),
            base::SysTime(microseconds(std::numeric_limits<int64_t>::max() / 1000)));
  // Sums past either end stay at that end, which is what keeps a huge lifetime from wrapping into
  // the past. Inside the range it is plain addition, as 5 + -7 = -2 shows.
  EXPECT_EQ(internal::addMicros(std::numeric_limits<int64_t>::max(), 1), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(internal::addMicros(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(internal::addMicros(5, -7), -2);
}

}  // namespace
}  // namespace convo::sqlitestore
