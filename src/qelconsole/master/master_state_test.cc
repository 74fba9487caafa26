// The orvel-master event log: numbering, the 500 kept, the turn flag and
// reset; the stream over real HTTP.
#include "qelconsole/master/master_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qelconsole/console_testing.h"

namespace qelconsole {
namespace {

using orvelmaster::orchestrator::MasterEvent;
using namespace std::chrono_literals;

MasterEvent ev(std::string kind, std::string text = "", std::string name = "", std::string id = "") {
  return MasterEvent{99, std::move(kind), std::move(text), std::move(name), std::move(id)};
}

std::vector<int64_t> seqs(const std::vector<MasterEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

TEST(MasterState, EventsAreRenumberedAndTheLatest500Kept) {
  auto m = newMasterState();
  for (int i = 1; i <= 501; i++) m->emit(ev("log", std::to_string(i)));
  auto all = m->since(0);
  ASSERT_EQ(all.events.size(), 500u);
  EXPECT_EQ(all.events.front().Seq, 2);
  EXPECT_EQ(all.events.front().Text, "2");
  EXPECT_EQ(all.events.back().Seq, 501);
  EXPECT_FALSE(all.busy);
  auto batch = masterFrames(*m, 0);
  ASSERT_EQ(batch.frames.size(), 500u);
  EXPECT_EQ(batch.frames.front().Data, R"({"seq":2,"kind":"log","text":"2"})");
  EXPECT_EQ(batch.cursor, 501);
  EXPECT_FALSE(batch.more);
  // Beyond the end: nothing, and the cursor stays.
  auto none = masterFrames(*m, 700);
  EXPECT_TRUE(none.frames.empty());
  EXPECT_EQ(none.cursor, 700);
}

TEST(MasterState, KindsAndTheStreamedText) {
  auto m = newMasterState();
  m->emit(ev("token", "Hel"));
  m->emit(ev("token", "lo"));
  m->emit(ev("state", "thinking"));
  EXPECT_EQ(m->snapshotView().streamed, "Hello");
  m->emit(ev("error", "model endpoint returned HTTP 500: x"));
  auto v = m->snapshotView();
  EXPECT_EQ(v.streamed, "Hello");  // an error leaves the text
  EXPECT_EQ(v.lastErr, "model endpoint returned HTTP 500: x");
  EXPECT_EQ(v.seq, 4);
  m->emit(ev("approval_required", "{}", "run_agent", "c1"));
  EXPECT_EQ(m->snapshotView().streamed, "Hello");
  m->emit(ev("state", "idle"));
  EXPECT_EQ(m->snapshotView().streamed, "");
  m->clearErr();
  EXPECT_EQ(m->snapshotView().lastErr, "");
  // Empty name, text and id are left out of the JSON.
  auto f = masterFrames(*m, 4);
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.frames[0].Event, "approval_required");
  EXPECT_EQ(f.frames[0].Data, R"({"seq":5,"kind":"approval_required","text":"{}","name":"run_agent","id":"c1"})");
  EXPECT_EQ(f.frames[1].Data, R"({"seq":6,"kind":"state","text":"idle"})");
}

// A page rendered in the middle of a turn carries the status line that the
// events it already holds set, since its script only shows later events.
TEST(MasterState, TheStatusLineFollowsToolCallsAndLogLines) {
  auto m = newMasterState();
  EXPECT_EQ(m->snapshotView().status, "");
  m->emit(ev("tool_call", "{}", "run_agent", "c1"));
  EXPECT_EQ(m->snapshotView().status, "running run_agent\u2026");
  m->emit(ev("log", "plain line", "bob/shout"));
  m->emit(ev("token", "x"));
  m->emit(ev("log", "", "bob/shout"));  // an empty line changes nothing
  EXPECT_EQ(m->snapshotView().status, "plain line");
  m->emit(ev("tool_call", "{}"));
  EXPECT_EQ(m->snapshotView().status, "running a tool\u2026");
  m->emit(ev("state", "idle"));
  EXPECT_EQ(m->snapshotView().status, "");
}

TEST(MasterState, AfterValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},
      {"7", 7},
      {"-3", -3},
      {"+4", 4},
      {"junk", 0},
      {"7x", 0},
      {" 7", 0},
      {"+-1", 0},
      {"-", 0},
      {"0x10", 0},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"9223372036854775807", kMax},
      {"1.5", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseAfter(in), want) << in;
}

TEST(MasterState, OneTurnAtATime) {
  auto m = newMasterState();
  auto first = m->beginTurn(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE(m->busy());
  EXPECT_FALSE(m->beginTurn(base::Context::Background()));
  // Ending a turn that is not the running one changes nothing.
  m->endTurn(first->id + 1);
  EXPECT_TRUE(m->busy());
  first->emit(ev("token", "x"));
  EXPECT_TRUE(masterFrames(*m, 0).more);
  m->endTurn(first->id);
  EXPECT_FALSE(m->busy());
  EXPECT_TRUE(first->ctx.Done());  // its context is released
  auto second = m->beginTurn(base::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  m->endTurn(second->id);
  // A stale end of the first turn cannot end a third.
  auto third = m->beginTurn(base::Context::Background());
  ASSERT_TRUE(third);
  m->endTurn(first->id);
  EXPECT_TRUE(m->busy());
  m->endTurn(third->id);
}

TEST(MasterState, ResetCancelsTheTurnAndSilencesIt) {
  auto m = newMasterState();
  auto t = m->beginTurn(base::Context::Background());
  ASSERT_TRUE(t);
  t->emit(ev("token", "old"));
  t->emit(ev("error", "old error"));
  // The turn's task: ends once its context is cancelled, then reports late.
  std::thread task([&] {
    t->ctx.WaitFor(20s);
    t->emit(ev("error", "context canceled"));
    m->endTurn(t->id);
  });
  m->reset();
  task.join();
  EXPECT_TRUE(t->ctx.Done());
  EXPECT_FALSE(m->busy());
  auto v = m->snapshotView();
  EXPECT_EQ(v.seq, 0);
  EXPECT_EQ(v.lastErr, "");
  EXPECT_EQ(v.streamed, "");
  EXPECT_TRUE(m->since(-1).events.empty());
  // A late event of the old turn lands nowhere; the next turn numbers from 1.
  t->emit(ev("token", "late"));
  EXPECT_TRUE(m->since(-1).events.empty());
  auto next = m->beginTurn(base::Context::Background());
  ASSERT_TRUE(next);
  next->emit(ev("token", "new"));
  EXPECT_EQ(seqs(m->since(0).events), std::vector<int64_t>{1});
  m->endTurn(next->id);
}

// The stream over real HTTP.
class MasterEvents : public ::testing::Test {
 protected:
  MasterEvents() : c(DepsOf<>{}, sseTimings{10ms, 15000ms, 35min}) {}
  masterState& m() { return *ServerPeer::runtime(*c.console)->master; }
  ServedConsole c;
};

std::string frame(int64_t seq, const std::string& text) {
  return fmt::format("event: log\ndata: {{\"seq\":{},\"kind\":\"log\",\"text\":\"{}\"}}\n\n", seq, text);
}
constexpr std::string_view kDone = "event: done\ndata: {\"state\":\"done\"}\n\n";

TEST_F(MasterEvents, IdleStreamsAnswerAtOnce) {
  for (int i = 1; i <= 501; i++) m().emit(ev("log", std::to_string(i)));
  auto all = c.fetch("GET", "/master/events?after=0");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "text/event-stream");
  std::string want;
  for (int i = 2; i <= 501; i++) want += frame(i, std::to_string(i));
  want += kDone;
  EXPECT_EQ(all.body, want);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?after=499", frame(500, "500") + frame(501, "501") + std::string(kDone)},
      {"?after=501", std::string(kDone)},
      {"?after=9000", std::string(kDone)},
      {"?after=99999999999999999999", std::string(kDone)},
      {"?after=-99999999999999999999", want},
      {"?after=-1", want},
      {"?after=junk", want},
      {"", want},
  };
  for (const auto& [q, body] : cases) EXPECT_EQ(c.fetch("GET", "/master/events" + q).body, body) << q;
}

TEST_F(MasterEvents, AStreamFollowsTheTurnUntilItEnds) {
  auto t = m().beginTurn(base::Context::Background());
  ASSERT_TRUE(t);
  t->emit(ev("log", "a"));
  httpserver::testing::Conn conn(c.port);
  conn.Send("GET /master/events?after=0 HTTP/1.1\r\nHost: " + c.host() + "\r\n\r\n");
  ASSERT_EQ(conn.ReadHead().status, 200);
  std::string got = conn.ReadChunk();
  EXPECT_EQ(got, frame(1, "a"));
  t->emit(ev("log", "b"));
  EXPECT_EQ(conn.ReadChunk(), frame(2, "b"));
  m().endTurn(t->id);
  EXPECT_EQ(conn.ReadChunk(), kDone);
}

TEST_F(MasterEvents, AResetWhileAStreamIsOpen) {
  auto t = m().beginTurn(base::Context::Background());
  ASSERT_TRUE(t);
  t->emit(ev("log", "a"));
  t->emit(ev("log", "b"));
  httpserver::testing::Conn conn(c.port);
  conn.Send("GET /master/events?after=1 HTTP/1.1\r\nHost: " + c.host() + "\r\n\r\n");
  ASSERT_EQ(conn.ReadHead().status, 200);
  EXPECT_EQ(conn.ReadChunk(), frame(2, "b"));
  std::thread task([&] {
    t->ctx.WaitFor(20s);
    t->emit(ev("log", "late"));
    m().endTurn(t->id);
  });
  auto reset = c.fetch("POST", "/master/reset");
  task.join();
  EXPECT_EQ(reset.status, 303);
  EXPECT_EQ(reset.header("Location"), "/master");
  // The open stream ends: the old turn is over and its late event is gone.
  EXPECT_EQ(conn.ReadChunk(), kDone);
  // After the reset the numbers start again at 1; a stream from 0 has them.
  m().emit(ev("log", "fresh"));
  EXPECT_EQ(c.fetch("GET", "/master/events?after=0").body, frame(1, "fresh") + std::string(kDone));
}

}  // namespace
}  // namespace qelconsole
