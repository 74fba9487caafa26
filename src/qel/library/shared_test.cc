/*
 * Runs shared installs through InstallShared, AcknowledgeShared and SyncShared against the test
 * store, and judges each step by the record on disk, the bundle file and the returned report. The
 * first test needs neither store nor disk, as it checks the decisions an InstallManifest makes
 * from its own fields. The others build on the SharedTest fixture, where Bob's agent is offered to
 * alice and the test then changes what the store says about it. Several tests depend on order: a
 * share is installed first, its state in the store changed next, and only then is SyncShared asked
 * to judge it.
 */
#include "qel/library/shared.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "qel/library/library_internal.h"
#include "qel/library/library_testing.h"
#include "testsupport/context_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/store_testing.h"

namespace qel {
namespace {

using base::Json;
using testsupport::ReadAll;
using testsupport::StoreTest;

using testsupport::bg;

TEST(SharedRecordTest, TestsOnTheRecord) {
  struct Case {
    std::string source;
    bool trustAck, accessRemoved;
    bool wantShared, wantNeedsAck;
    const base::Error* wantBlock;  // nullptr: may run
  };
  // RunBlock tests AccessRemoved before the notice and without looking at Source. So a shared
  // record that is both unaccepted and removed gives ErrAccessRemoved, and the last row is blocked
  // although its Source is empty. NeedsAcknowledgement is false for a removed record, since
  // accepting the notice could not make it run.
  std::vector<Case> cases = {
      {"", false, false, false, false, nullptr},
      {"shared", false, false, true, true, &ErrSharedNotAcknowledged},
      {"shared", true, false, true, false, nullptr},
      {"shared", true, true, true, false, &ErrAccessRemoved},
      {"shared", false, true, true, false, &ErrAccessRemoved},
      {"Shared", false, false, false, false, nullptr},  // only the exact word counts
      {"", false, true, false, false, &ErrAccessRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " ack=" << c.trustAck << " removed=" << c.accessRemoved);
    InstallManifest m;
    m.Ref = "bob/secret";
    m.Source = c.source;
    m.TrustAck = c.trustAck;
    m.AccessRemoved = c.accessRemoved;
    EXPECT_EQ(m.IsShared(), c.wantShared);
    EXPECT_EQ(m.NeedsAcknowledgement(), c.wantNeedsAck);
    auto block = m.RunBlock();
    if (!c.wantBlock) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(block.has_value()) << block.error().message();
    } else {
      ASSERT_FALSE(block.has_value());
      EXPECT_TRUE(block.error().Is(*c.wantBlock));
      // RunBlock wraps the error with its own text and the Ref in brackets, so the caller sees
      // which agent is meant while Is still matches the constant.
      EXPECT_EQ(block.error().message(), c.wantBlock->message() + " (bob/secret)");
    }
  }

  // The steps below pass through all four combinations of e-mail and login: neither, e-mail only,
  // both, login only. Brackets appear only when both are set.
  InstallManifest m;
  EXPECT_EQ(m.SharedByLabel(), "");
  m.SharedBy = "bob@example.com";
  EXPECT_EQ(m.SharedByLabel(), "bob@example.com");
  m.SharedByLogin = "bobby";
  EXPECT_EQ(m.SharedByLabel(), "bobby (bob@example.com)");
  m.SharedBy = "";
  EXPECT_EQ(m.SharedByLabel(), "bobby");
}

// Shared setup for the store tests. Calling shareSecret again with the same id is how a test
// changes the sharing of an agent already installed; an empty list leaves it shared with nobody.
// The two lookup helpers return a value, so they cannot use the ASSERT macros, which need a void
// function; they record a failure instead.
class SharedTest : public StoreTest {
 protected:
  // Bob's agent "secret", shared with alice unless told otherwise.
  void shareSecret(std::vector<std::string> with = {"alice@example.com"}, std::string visibility = "shared",
                   std::string id = "sec1") {
    store().AddAgent({{"agent_id", id},
                      {"owner", "bob"},
                      {"slug", "secret"},
                      {"visibility", visibility},
                      {"shared_with", with},
                      {"owner_email", "  Bob@Example.COM "},
                      {"owner_login", "Bobby"}});
  }

  SharedAgent sharedEntry(const std::string& id = "sec1") {
    auto list = alice().SharedWithMe(bg);
    EXPECT_TRUE(list.has_value());
    for (auto& a : list->Agents)
      if (a.AgentID == id) return a;
    // Marks the test as failed but lets it run on with an empty entry.
    ADD_FAILURE() << "not shared: " << id;
    return {};
  }

  // Reads the record straight from the agent's folder, not through the kept list, so a test sees
  // what was really written.
  InstallManifest record(const std::string& id = "sec1") {
    auto r = readInstallRecord(base::JoinPath(home().agents(), id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : InstallManifest{};
  }
};

TEST_F(SharedTest, InstallAcknowledgeReinstall) {
  shareSecret();
  // The entry is fetched as alice, and only the install runs without a token. That check comes
  // before any work on disk, so not even the agents folder may exist afterwards.
  EXPECT_TRUE(InstallShared(bg, anonymous(), sharedEntry()).error().Is(ErrNotSignedIn));
  EXPECT_FALSE(base::PathExists(home().agents()));

  auto res = InstallShared(bg, alice(), sharedEntry());
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->Upgraded);
  InstallManifest m = record();
  EXPECT_EQ(m, res->Manifest);
  EXPECT_EQ(m.Source, "shared");
  EXPECT_EQ(m.SharedBy, "bob@example.com");
  EXPECT_EQ(m.SharedByLogin, "Bobby");
  EXPECT_FALSE(m.TrustAck);
  EXPECT_TRUE(m.RunBlock().error().Is(ErrSharedNotAcknowledged));
  std::string text = ReadAll(base::JoinPath(res->Dir, "install.json"));
  // The closing brace right after the login pins these three keys as the end of the record, in
  // this order and layout.
  EXPECT_NE(
      text.find("\"source\": \"shared\",\n  \"shared_by\": \"bob@example.com\",\n  \"shared_by_login\": \"Bobby\"\n}"),
      std::string::npos)
      << text;

  // The notice accepted: the install may run, and stays accepted through
  // a reinstall.
  ASSERT_TRUE(AcknowledgeShared("bob/secret").has_value());
  // From here the acceptance follows the previous record in the same folder. It carries over only
  // if that record has the same AgentID, is shared and has TrustAck set, which holds for the
  // reinstall just below.
  EXPECT_TRUE(record().TrustAck);
  EXPECT_TRUE(ResolveInstalled("bob/secret")->Manifest.RunBlock().has_value());
  auto again = InstallShared(bg, alice(), sharedEntry());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->Upgraded);
  EXPECT_TRUE(record().TrustAck);

  // An ordinary install of the same agent drops the shared marks; a shared
  // install over it asks again.
  ASSERT_TRUE(Install(bg, alice(), "sec1").has_value());
  // The ordinary install replaces the shared record, so the next shared install finds a previous
  // record that is not shared and starts with TrustAck false.
  EXPECT_FALSE(record().IsShared());
  EXPECT_FALSE(record().TrustAck);
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry()).has_value());
  EXPECT_TRUE(record().NeedsAcknowledgement());

  // Both failures come from ResolveInstalled and are passed on: one reference matches no install,
  // the other is blank.
  EXPECT_FALSE(AcknowledgeShared("nobody/else").has_value());
  EXPECT_TRUE(AcknowledgeShared(" ").error().Is(ErrAgentRefRequired));
}

TEST_F(SharedTest, AcknowledgingAnOrdinaryInstallWritesNothing) {
  store().AddAgent({{"agent_id", "pub1"}, {"owner", "bob"}, {"slug", "open"}});
  auto res = Install(bg, alice(), "bob/open");
  ASSERT_TRUE(res.has_value());
  std::string path = base::JoinPath(res->Dir, "install.json");
  // The inode is compared as well as the bytes, because a file replaced by a rename could hold the
  // same text and still have been written.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text = ReadAll(path);
  ASSERT_TRUE(AcknowledgeShared("open").has_value());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(ReadAll(path), text);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even rewritten
}

// Accepting the notice writes back the record on disk, not the one in the
// kept list, which may not have caught up with a record changed by hand.
TEST_F(SharedTest, AcknowledgingKeepsWhatTheRecordOnDiskSays) {
  // The records are written directly, without the store, since only the lag between the kept list
  // and the disk matters here.
  constexpr int kAgents = 48;
  auto dirOf = [this](int i) { return base::JoinPath(home().agents(), "sh" + std::to_string(i)); };
  for (int i = 0; i < kAgents; i++) {
    InstallManifest m;
    m.AgentID = "sh" + std::to_string(i);
    m.Ref = "bob/shared-" + std::to_string(i);
    m.Version = "1.0";
    m.Source = "shared";
    m.SharedBy = "bob@example.com";
    ASSERT_TRUE(base::MkdirAll(dirOf(i), 0700).has_value());
    ASSERT_TRUE(writeManifest(dirOf(i), m).has_value());
  }
  // The picks are spread from the first to the last agent, so the result does not hang on one
  // position in the list.
  for (int i : {0, 5, 11, 17, 23, 29, 35, 41, 47}) {
    SCOPED_TRACE(i);
    // Needed in each round, because the acknowledgement of the round before changed the library.
    // Only while the list answers from what it kept can it miss the edit that follows.
    ASSERT_TRUE(listIsKept());
    // Rewritten in place, as `>` in a shell does: only the file's own stamp
    // moves, and the list sees it once its turn comes.
    InstallManifest edited = readInstallRecord(dirOf(i)).value();
    edited.Description = "edited by hand";
    ASSERT_TRUE(base::WriteFile(base::JoinPath(dirOf(i), "install.json"), encodeInstallManifest(edited), 0600));
    // The list is used to find the folder, and the record is then read again under the lock.
    // Writing back the listed manifest instead could lose the new Description.
    ASSERT_TRUE(AcknowledgeShared("sh" + std::to_string(i)).has_value());
    InstallManifest now = readInstallRecord(dirOf(i)).value();
    EXPECT_TRUE(now.TrustAck);
    EXPECT_EQ(now.Description, "edited by hand");
  }
}

// The acceptance of one agent is never carried to another whose id
// happens to equal the first one's name.
TEST_F(SharedTest, AcceptanceIsNotBorrowedFromANameMatch) {
  // This agent has the id "aaa" and the name "xid", and the next one has the id "xid". A previous
  // record looked up by name could find the accepted "aaa" when "xid" is installed.
  store().AddAgent({{"agent_id", "aaa"},
                    {"owner", "bob"},
                    {"slug", "xid"},
                    {"visibility", "shared"},
                    {"shared_with", {"alice@example.com"}}});
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry("aaa")).has_value());
  ASSERT_TRUE(AcknowledgeShared("bob/xid").has_value());
  store().AddAgent({{"agent_id", "xid"},
                    {"owner", "zed"},
                    {"slug", "tool"},
                    {"visibility", "shared"},
                    {"shared_with", {"alice@example.com"}}});
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry("xid")).has_value());
  EXPECT_TRUE(record("xid").NeedsAcknowledgement());
  EXPECT_TRUE(record("aaa").TrustAck);
}

TEST_F(SharedTest, SyncWithNothingSharedAsksNothing) {
  store().AddAgent({{"agent_id", "pub1"}, {"owner", "bob"}, {"slug", "open"}});
  ASSERT_TRUE(Install(bg, alice(), "bob/open").has_value());
  store().Reset();
  // A client that cannot reach a store must still succeed, because SyncShared returns its empty
  // report before the first request when no install is shared.
  Client offline;
  offline.BaseURL = "http://127.0.0.1:9";
  offline.Token = "tok";
  for (const Client& c : {offline, alice()}) {
    auto rep = SyncShared(bg, c);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->Checked, 0);
    EXPECT_TRUE(rep->Removed.empty() && rep->Restored.empty() && rep->Public.empty());
  }
  EXPECT_TRUE(store().Requests().empty());
  // The token is checked before the library is listed, so a client without one is refused even
  // with nothing to check.
  EXPECT_TRUE(SyncShared(bg, anonymous()).error().Is(ErrNotSignedIn));
}

TEST_F(SharedTest, RevokeRestoreAndReinstall) {
  shareSecret();
  auto res = InstallShared(bg, alice(), sharedEntry());
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(AcknowledgeShared("sec1").has_value());
  std::string dir = res->Dir;
  // Stands for other content of the agent's folder: a switch-off deletes the bundle files and must
  // leave the rest.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir, "venv"), 0700).has_value());

  // Still shared: checked, nothing changes.
  auto rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(rep->Checked, 1);
  EXPECT_TRUE(rep->Removed.empty() && rep->Restored.empty() && rep->Public.empty());

  // Bob stops sharing and the store does not show the agent to alice.
  shareSecret({});
  rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(rep->Checked, 1);
  // The id is missing from a complete list (count 0, no entries), and the store then says alice
  // cannot see it, so revokeInstall marks the record and deletes the bundle.
  EXPECT_EQ(rep->Removed, std::vector<std::string>{"bob/secret"});
  InstallManifest m = record();
  EXPECT_TRUE(m.AccessRemoved);
  // The switch-off sets only AccessRemoved and keeps the acceptance, which is what lets the
  // reinstall at the end run without a new notice.
  EXPECT_TRUE(m.TrustAck);
  EXPECT_TRUE(m.IsShared());
  EXPECT_TRUE(m.RunBlock().error().Is(ErrAccessRemoved));
  EXPECT_FALSE(base::PathExists(base::JoinPath(dir, "bundle.tar.gz")));
  EXPECT_TRUE(base::IsDir(base::JoinPath(dir, "venv")));
  EXPECT_TRUE(ReadAll(base::JoinPath(dir, "install.json")).find("\"access_removed\": true") != std::string::npos);
  // Acknowledging again does not switch it back on.
  ASSERT_TRUE(AcknowledgeShared("sec1").has_value());
  EXPECT_TRUE(record().RunBlock().error().Is(ErrAccessRemoved));

  // A second check leaves it alone and reports nothing.
  std::string text = ReadAll(base::JoinPath(dir, "install.json"));
  // Empties the request log so that the check below counts only this sync. The user and the agent
  // have to be added again after it.
  store().Reset();
  store().AddUser("tok-alice", "alice@example.com", "alice");
  shareSecret({});
  rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->Checked, 1);
  EXPECT_TRUE(rep->Removed.empty() && rep->Restored.empty() && rep->Public.empty());
  EXPECT_TRUE(store().RequestsTo("/v1/store/agents/").empty());  // no CanSee for a switched-off install
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "install.json")), text);

  // Shared again: reported as restored, nothing on disk changes.
  shareSecret();
  rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value());
  // Being listed again is enough for this report. SyncShared does not clear AccessRemoved or fetch
  // the bundle; only the new install below does.
  EXPECT_EQ(rep->Restored, std::vector<std::string>{"bob/secret"});
  EXPECT_EQ(ReadAll(base::JoinPath(dir, "install.json")), text);
  // Installing it again brings it back, still accepted.
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry()).has_value());
  m = record();
  EXPECT_FALSE(m.AccessRemoved);
  EXPECT_TRUE(m.TrustAck);
  EXPECT_TRUE(m.RunBlock().has_value());
  EXPECT_TRUE(base::PathExists(base::JoinPath(dir, "bundle.tar.gz")));
}

TEST_F(SharedTest, BecomingPublicMakesTheInstallOrdinary) {
  shareSecret();
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry()).has_value());
  // Shared with nobody but public: the id is missing from the shared list, yet CanSee says yes, so
  // the check clears Source instead of switching the install off.
  shareSecret({}, "public");
  auto rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value()) << rep.error().message();
  EXPECT_EQ(rep->Public, std::vector<std::string>{"bob/secret"});
  InstallManifest m = record();
  EXPECT_FALSE(m.IsShared());
  EXPECT_EQ(m.SharedBy, "bob@example.com");  // the other shared fields stay
  // The notice was never accepted, but it is asked only of shared records, so clearing Source also
  // lifts the block.
  EXPECT_TRUE(m.RunBlock().has_value());
  EXPECT_TRUE(base::PathExists(base::JoinPath(home().agents(), "sec1/bundle.tar.gz")));
}

// Whatever keeps the store from answering, an install is never switched
// off on a guess.
TEST_F(SharedTest, UncertainAnswersSwitchNothingOff) {
  shareSecret();
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry()).has_value());
  std::string recordPath = base::JoinPath(home().agents(), "sec1/install.json");
  std::string text = ReadAll(recordPath);
  shareSecret({});

  struct Case {
    std::string name;
    std::vector<Json> fixtures;
    bool wantError;
  };
  // The first case fails at CanSee, which skips that install. In the second, a count of 3 against
  // 0 entries marks the list as partial, so CanSee is not asked at all. In the last two
  // SharedWithMe itself fails, and its error is returned.
  std::vector<Case> cases = {
      {"CanSee fails", {{{"path", "/v1/store/agents/sec1"}, {"status", 500}, {"body", {{"error", "down"}}}}}, false},
      {"list incomplete by its count",
       {{{"path", "/v1/me/shared"}, {"body", {{"count", 3}, {"agents", Json::array()}}}}},
       false},
      {"shared list refused", {{{"path", "/v1/me/shared"}, {"status", 401}}}, true},
      {"shared list malformed", {{{"path", "/v1/me/shared"}, {"body", "{\"agents\": 1}"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the canned answers of the case before, while the install on disk stays the same for
    // all cases.
    store().Reset();
    store().AddUser("tok-alice", "alice@example.com", "alice");
    shareSecret({});
    for (auto& f : c.fixtures) store().Fixture(f);
    auto rep = SyncShared(bg, alice());
    if (c.wantError) {
      EXPECT_FALSE(rep.has_value());
    } else {
      ASSERT_TRUE(rep.has_value()) << rep.error().message();
      EXPECT_EQ(rep->Checked, 1);
      EXPECT_TRUE(rep->Removed.empty() && rep->Restored.empty() && rep->Public.empty());
    }
    EXPECT_EQ(ReadAll(recordPath), text);
    EXPECT_TRUE(base::PathExists(base::JoinPath(home().agents(), "sec1/bundle.tar.gz")));
  }

  // An incomplete list still restores what it does list.
  store().Reset();
  store().AddUser("tok-alice", "alice@example.com", "alice");
  shareSecret({});
  // With no canned answer in the way the same state does switch the install off, which also
  // prepares the removed record needed below.
  ASSERT_EQ(SyncShared(bg, alice())->Removed.size(), 1u);
  shareSecret();
  Json entry = base::Parse(base::Marshal(ToJson(sharedEntry()))).value();
  // A count of 9 against one entry is partial, but an install already switched off is handled
  // before completeness matters: it only has to be in the list.
  store().Fixture({{"path", "/v1/me/shared"}, {"body", {{"count", 9}, {"agents", {entry}}}}});
  auto rep = SyncShared(bg, alice());
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->Restored, std::vector<std::string>{"bob/secret"});
}

// A change made while the check waits for the store is not lost: the record
// is read again before it is written.
TEST_F(SharedTest, AcknowledgementDuringACheckSurvives) {
  shareSecret();
  ASSERT_TRUE(InstallShared(bg, alice(), sharedEntry()).has_value());
  shareSecret({});
  // The delay holds the visibility question open, and the lock is not held during it, so the
  // acknowledgement can be written meanwhile. The late 404 then leads to the switch-off.
  store().Fixture({{"path", "/v1/store/agents/sec1"}, {"status", 404}, {"delay_ms", 800}});
  std::thread check([&] {
    auto rep = SyncShared(bg, alice());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->Removed, std::vector<std::string>{"bob/secret"});
  });
  // Wait for the visibility question to reach the store, then accept the
  // notice while it is pending.
  for (int i = 0; i < 1000 && store().RequestsTo("/v1/store/agents/sec1").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after about 10 seconds (1000 turns of 10 ms); this tells a question
  // that never came from one that is pending.
  EXPECT_FALSE(store().RequestsTo("/v1/store/agents/sec1").empty());
  ASSERT_TRUE(AcknowledgeShared("bob/secret").has_value());
  check.join();
  InstallManifest m = record();
  EXPECT_TRUE(m.AccessRemoved);
  // Would be false if the check wrote back the manifest it had listed before asking the store.
  EXPECT_TRUE(m.TrustAck);
}

// Installs and acknowledgements from many threads: every record ends
// complete and accepted.
TEST_F(SharedTest, ConcurrentChangesAreSerialised) {
  const int n = 6;
  for (int i = 0; i < n; i++) {
    store().AddAgent({{"agent_id", "s" + std::to_string(i)},
                      {"owner", "bob"},
                      {"slug", "agent" + std::to_string(i)},
                      {"visibility", "shared"},
                      {"shared_with", {"alice@example.com"}}});
  }
  auto list = alice().SharedWithMe(bg);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Agents.size(), static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    // The index is captured by value because the loop goes on changing it; the list is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      const SharedAgent& a = list->Agents[i];
      ASSERT_TRUE(InstallShared(bg, alice(), a).has_value());
      // Each thread works on its own agent, but all take the same library lock, so 6 installs and
      // 30 acknowledgements compete for it.
      for (int k = 0; k < 5; k++) ASSERT_TRUE(AcknowledgeShared(a.AgentID).has_value());
    });
  }
  for (auto& t : threads) t.join();
  auto installed = ListInstalled();
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(installed->size(), static_cast<size_t>(n));
  for (auto& a : *installed) {
    EXPECT_TRUE(a.Manifest.IsShared()) << a.Dir;
    EXPECT_TRUE(a.Manifest.TrustAck) << a.Dir;
  }
}

}  // namespace
}  // namespace qel
