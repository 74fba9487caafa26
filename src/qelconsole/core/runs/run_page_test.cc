// The run event stream and the run page over real HTTP, and the run
// tasks: events in, finish always, Close ends the agent's process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/run_helpers.h"
#include "qelconsole/core/runs/run_page_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Reads event-stream frames ("event: x\ndata: y\n\n" or a comment) from a
// chunked answer, whatever the chunking.
class FrameReader {
 public:
  // The reader borrows the connection, which must outlive it. The response head has to be read
  // before the first next, because next takes chunks of the body only.
  explicit FrameReader(httpserver::testing::Conn& c) : c_(c) {}
  // The next frame's text without its blank line; "" at the end.
  std::string next() {
    // The buffer is searched before anything is read, since one chunk may hold several frames and
    // one frame may span several chunks. Reading first could block although a whole frame is
    // already waiting.
    for (;;) {
      size_t end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string f = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return f;
      }
      std::string chunk = c_.ReadChunk();
      // An empty chunk is the end of the body; text left in the buffer without its blank line is
      // not returned as a frame.
      if (chunk.empty()) return "";
      buf_ += chunk;
    }
  }

 private:
  httpserver::testing::Conn& c_;
  std::string buf_;
};

// In a new console the first run gets id 1, which is why the tests write "/runs/1" in their
// requests while they pass r.ID to the store.
runRecord beginRun(runStore& s, std::string chatKey = "agent-1") {
  auto r = s.begin("run", {"acme/echo"}, {"agent-1"}, chatKey, "hi", {});
  EXPECT_TRUE(r);
  return *r;
}

TEST(RunEvents, NotFoundAndCursor) {
  ServedConsole c;
  // "x" fails to parse as an id, while 7 and 1 parse but name no run yet; both ways lead to the
  // same 404.
  EXPECT_EQ(c.fetch("GET", "/runs/x/events").status, 404);
  EXPECT_EQ(c.fetch("GET", "/runs/7/events").status, 404);
  EXPECT_EQ(c.fetch("GET", "/runs/1/events").body, "404 page not found\n");
  runRecord r = beginRun(c.store());
  c.store().appendEvent(r.ID, "token", "He", "");
  c.store().appendEvent(r.ID, "log", "<b>&</b>", "acme/a");
  c.store().appendEvent(r.ID, "progress", "stage (5%)", "");
  c.store().finish(r.ID, [](runRecord& rec) { rec.State = "succeeded"; });
  // An ended run: every held event after the cursor, then done, at once.
  auto all = c.fetch("GET", "/runs/1/events?after=junk");
  // The cursor "junk" does not parse, so runEvents falls back to 0 and the answer holds all three
  // events.
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(all.header("Cache-Control"), "no-cache");
  EXPECT_EQ(all.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(all.body,
            "event: token\ndata: {\"seq\":1,\"kind\":\"token\",\"text\":\"He\"}\n\n"
            "event: log\ndata: {\"seq\":2,\"kind\":\"log\",\"text\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\","
            "\"ref\":\"acme/a\"}\n\n"
            "event: progress\ndata: {\"seq\":3,\"kind\":\"progress\",\"text\":\"stage (5%)\"}\n\n"
            "event: done\ndata: {\"state\":\"done\"}\n\n");
  // The cursor is exclusive: after=2 leaves out seq 2 and begins with seq 3.
  auto later = c.fetch("GET", "/runs/1/events?after=2");
  EXPECT_EQ(later.body,
            "event: progress\ndata: {\"seq\":3,\"kind\":\"progress\",\"text\":\"stage (5%)\"}\n\n"
            "event: done\ndata: {\"state\":\"done\"}\n\n");
}

// Everything a stream sends, head and chunk framing included, and the
// connection after it: the next request on it is served.
TEST(RunEvents, TheWireBytesOfAStreamAndTheConnectionAfterIt) {
  ServedConsole c{DepsOf<>{}};
  runRecord r = beginRun(c.store());
  c.store().appendEvent(r.ID, "token", "He", "");
  httpserver::testing::Conn conn(c.port);
  conn.SendRequest("GET", "/runs/1/events", {}, "", c.host());
  // The first chunk: what the run held when the stream began.
  std::string got;
  // The received bytes pile up in got over all the calls, so the last comparison covers the whole
  // answer from the status line on. The ten seconds are checked before each read.
  auto readUntil = [&](std::string_view marker) {
    for (auto t0 = std::chrono::steady_clock::now(); got.find(marker) == std::string::npos;) {
      ASSERT_LT(std::chrono::steady_clock::now() - t0, 10s) << got;
      got += conn.ReadOnce();
    }
  };
  // The marker ends with the chunk's own closing line break. Waiting for it before the next append
  // keeps the first token and the log in separate chunks, as the expected bytes demand.
  readUntil("\"He\"}\n\n\r\n");
  c.store().appendEvent(r.ID, "log", "<b>", "acme/a");
  readUntil("acme/a\"}\n\n\r\n");
  c.store().appendEvent(r.ID, "token", "x", "");
  c.store().appendEvent(r.ID, "token", "y", "");
  c.store().finish(r.ID, [](runRecord& rec) { rec.State = "succeeded"; });
  // A chunk of size zero ends a chunked body, so at this marker the whole answer has arrived.
  readUntil("0\r\n\r\n");
  // The last events may come in one chunk or two, as the stream reads
  // them.
  std::string x = "event: token\ndata: {\"seq\":3,\"kind\":\"token\",\"text\":\"x\"}\n\n";
  std::string y = "event: token\ndata: {\"seq\":4,\"kind\":\"token\",\"text\":\"y\"}\n\n";
  // Chunk framing is the size in hexadecimal, a line break, the data and another line break. The
  // done frame has 36 bytes, so its chunk begins with "24".
  auto chunk = [](const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); };
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "Content-Type: text/event-stream\r\n"
      "Keep-Alive: timeout=60, max=100\r\n"
      "Referrer-Policy: same-origin\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-Accel-Buffering: no\r\n"
      "X-Frame-Options: DENY\r\n\r\n" +
      chunk("event: token\ndata: {\"seq\":1,\"kind\":\"token\",\"text\":\"He\"}\n\n") +
      chunk("event: log\ndata: {\"seq\":2,\"kind\":\"log\",\"text\":\"\\u003cb\\u003e\",\"ref\":\"acme/a\"}\n\n");
  std::string tail = chunk("event: done\ndata: {\"state\":\"done\"}\n\n") + "0\r\n\r\n";
  EXPECT_TRUE(got == head + chunk(x + y) + tail || got == head + chunk(x) + chunk(y) + tail) << got;
  // The connection serves the next request.
  conn.SendRequest("GET", "/runs/1/events?after=3", {}, "", c.host());
  auto again = conn.ReadResponse();
  EXPECT_EQ(again.status, 200);
  // Cursor 3 leaves seq 4, and the run has ended, so done follows at once. A clean parse here also
  // shows that the first stream left no stray bytes on the connection.
  EXPECT_EQ(again.body, y + "event: done\ndata: {\"state\":\"done\"}\n\n");
}

TEST(RunEvents, FollowsARunUntilDone) {
  ServedConsole c;
  runRecord r = beginRun(c.store());
  httpserver::testing::Conn conn(c.port);
  conn.SendRequest("GET", "/runs/1/events", {}, "", c.host());
  EXPECT_EQ(conn.ReadHead().status, 200);
  FrameReader frames(conn);
  // Each frame is read before the next event is appended, so the test gets on only if the stream
  // sends events while the run is still going, not in one piece at its end.
  for (int i = 0; i < 3; i++) {
    c.store().appendEvent(r.ID, "token", "t" + std::to_string(i), "");
    EXPECT_EQ(frames.next(), "event: token\ndata: {\"seq\":" + std::to_string(i + 1) +
                                 ",\"kind\":\"token\",\"text\":\"t" + std::to_string(i) + "\"}");
  }
  c.store().finish(r.ID, [](runRecord& rec) { rec.State = "failed"; });
  // The done frame is the same for a failed run as for a succeeded one: it marks the end of the
  // stream and does not carry the outcome.
  EXPECT_EQ(frames.next(), "event: done\ndata: {\"state\":\"done\"}");
  EXPECT_EQ(frames.next(), "");
}

// The seq numbers of a stream's frames up to "done", in the order they came.
std::vector<int64_t> seqsUntilDone(FrameReader& frames) {
  std::vector<int64_t> seqs;
  for (std::string f; !(f = frames.next()).empty();) {
    if (f == "event: done\ndata: {\"state\":\"done\"}") return seqs;
    size_t at = f.find("{\"seq\":");
    if (at == std::string::npos) continue;  // a keep-alive
    // The prefix {"seq": is seven characters long, and stoll stops by itself at the comma after
    // the number.
    seqs.push_back(std::stoll(f.substr(at + 7)));
  }
  // Reached only when the body ends first; a stream cut off early thus fails the test instead of
  // passing with a short list.
  ADD_FAILURE() << "the stream ended without done";
  return seqs;
}

TEST(RunEvents, ALateStreamGetsEachEventOnce) {
  struct Case {
    std::string name;
    int before;         // events appended before the stream joins
    int64_t after;      // the stream's cursor
    int live;           // events appended while it follows, one at a time
    bool heldSnapshot;  // a snapshot holds the list (appends copy it)
    // After cursor 3 this is 4. With 510 events appended it is 11, because the run still holds the
    // newest 500 and has dropped seqs 1 to 10.
    int64_t wantFirst;  // the first seq the stream must get
  };
  const Case cases[] = {
      {"from the start", 5, 0, 4, false, 1},
      {"after a cursor", 5, 3, 4, true, 4},
      {"past the kept events", 510, 0, 3, true, 11},
  };
  for (const auto& cs : cases) {
    ServedConsole c;
    runRecord r = beginRun(c.store());
    for (int i = 0; i < cs.before; i++) c.store().appendEvent(r.ID, "log", "early " + std::to_string(i), "");
    std::optional<runRecord> snap;
    // Keeping this record alive keeps its event list shared with the store while the streams are
    // served, so the appends below run with a reader still holding the old list.
    if (cs.heldSnapshot) snap = c.store().get(r.ID);
    // Two streams join late: each must see the same events once each.
    std::vector<std::unique_ptr<httpserver::testing::Conn>> conns;
    for (int k = 0; k < 2; k++) {
      // The readers keep references to these connections; holding each by pointer gives it an
      // address that does not change when the vector grows.
      conns.push_back(std::make_unique<httpserver::testing::Conn>(c.port));
      conns.back()->SendRequest("GET", "/runs/1/events?after=" + std::to_string(cs.after), {}, "", c.host());
      EXPECT_EQ(conns.back()->ReadHead().status, 200) << cs.name;
    }
    std::vector<FrameReader> readers;
    for (auto& conn : conns) readers.emplace_back(*conn);
    int64_t last = cs.before;
    std::vector<std::vector<int64_t>> got(readers.size());
    // The earlier events come first, before any new one is appended.
    for (size_t k = 0; k < readers.size(); k++) {
      // This reads exactly the backlog: five frames in the first case, two in the second (seqs 4
      // and 5) and 500 in the third (11 to 510).
      for (int64_t want = cs.wantFirst; want <= last; want++) {
        std::string f = readers[k].next();
        size_t at = f.find("{\"seq\":");
        ASSERT_NE(at, std::string::npos) << cs.name << ": " << f;
        got[k].push_back(std::stoll(f.substr(at + 7)));
      }
    }
    for (int i = 0; i < cs.live; i++) {
      c.store().appendEvent(r.ID, "token", "t" + std::to_string(i), "");
      last++;
      // Each new event reaches every stream before the next is appended.
      for (size_t k = 0; k < readers.size(); k++) {
        std::string f = readers[k].next();
        EXPECT_NE(f.find("{\"seq\":" + std::to_string(last) + ","), std::string::npos) << cs.name << ": " << f;
        got[k].push_back(last);
      }
    }
    // A burst, then the end: the rest comes once, then done.
    for (int i = 0; i < 3; i++) c.store().appendEvent(r.ID, "token", "b", "");
    // The run ends without waiting for the burst to be read, so a stream may find the new events
    // and the ended state together. It must still send the three events before done.
    c.store().finish(r.ID, [](runRecord& rec) { rec.State = "succeeded"; });
    std::vector<int64_t> want;
    // In the first case five early, four live and three burst events make seqs 1 to 12; the second
    // wants 4 to 12 and the third 11 to 516. Comparing whole lists catches a gap, a repeat and a
    // wrong order alike.
    for (int64_t s = cs.wantFirst; s <= last + 3; s++) want.push_back(s);
    for (size_t k = 0; k < readers.size(); k++) {
      auto rest = seqsUntilDone(readers[k]);
      got[k].insert(got[k].end(), rest.begin(), rest.end());
      EXPECT_EQ(got[k], want) << cs.name << ", stream " << k;
    }
    if (snap) {
      // The held record must not change under its owner: it stays at 5 events, or at the limit for
      // 510, although seven and six more were appended afterwards.
      EXPECT_EQ(snap->Events->size(), std::min<size_t>(cs.before, kMaxRunEvents)) << cs.name;
    }
  }
}

// A run that streamed far more than it keeps: a stream opened after its
// end (as a late page's) gets the merged text, then the kept events, in
// the wire form of every token frame; their text is the end of what was
// streamed and holds the token text the run page shows.
TEST(RunEvents, ALateStreamOfARunBeyondItsBytesGetsItsKeptText) {
  ServedConsole c;
  runRecord r = beginRun(c.store());
  std::string all;
  for (int i = 0; i < 30; i++) {
    std::string t = "[" + std::to_string(i) + "]";
    // Each token is 400 KiB: its number in brackets, then one letter repeated. Thirty of them make
    // close to 12 MiB, and the differing tags and letters let the comparison below notice a piece
    // that is lost, doubled or moved.
    t.resize(400u << 10, static_cast<char>('a' + i % 26));
    c.store().appendEvent(r.ID, "token", t, "");
    all += t;
    // Logs follow tokens 0, 10 and 20, so the run has 33 events in all and the last one, seq 33,
    // is a token.
    if (i % 10 == 0) c.store().appendEvent(r.ID, "log", "step " + std::to_string(i), "acme/a");
  }
  c.store().finish(r.ID, [](runRecord& rec) { rec.State = "succeeded"; });
  EXPECT_LE(c.store().bytes(), kRunEventBytes + 3 * kMergedTextBytes + kMaxTokenText);
  auto rec = c.store().get(r.ID);
  ASSERT_TRUE(rec);
  const int64_t last = rec->EventSeq;
  const int64_t firstKept = rec->Events->front().Seq;
  ASSERT_GT(firstKept, 2) << "the early events are merged";

  auto got = c.fetch("GET", "/runs/1/events?after=0");
  ASSERT_EQ(got.status, 200);
  std::string text;
  std::vector<int64_t> seqs;
  std::string_view body = got.body;
  // The merged text is sent as one token frame under the seq just before the first kept event, so
  // that the frames after it continue the numbering and a cursor taken from it skips nothing that
  // was kept.
  ASSERT_TRUE(body.starts_with("event: token\ndata: {\"seq\":" + std::to_string(firstKept - 1) +
                               ",\"kind\":\"token\",\"text\":\""))
      << body.substr(0, 200);
  for (size_t end; (end = body.find("\n\n")) != std::string_view::npos; body.remove_prefix(end + 2)) {
    std::string_view frame = body.substr(0, end);
    if (frame == "event: done\ndata: {\"state\":\"done\"}") break;
    size_t data = frame.find("\ndata: ");
    ASSERT_NE(data, std::string_view::npos) << frame.substr(0, 200);
    auto j = base::Parse(frame.substr(data + 7));
    ASSERT_TRUE(j) << frame.substr(0, 200);
    seqs.push_back((*j)["seq"].get<int64_t>());
    // Both the merged text and the kept tokens count here, while log frames add only their seq.
    if ((*j)["kind"] == "token") text += (*j)["text"].get<std::string>();
  }
  // The break skips the loop's remove_prefix, so the done frame is still at the front of body.
  // Without a done frame the loop would have used up every complete frame.
  EXPECT_TRUE(body.starts_with("event: done")) << "the stream ends with done";
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), last);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  // The streamed text may lack its beginning but nothing in the middle: it has to match the tail
  // of all the tokens joined together, byte for byte.
  EXPECT_TRUE(all.ends_with(text)) << "not the end of what was streamed";
  EXPECT_TRUE(text.ends_with(rec->TokenText));
  size_t keptTokens = 0;
  for (const auto& e : *rec->Events) keptTokens += e.Kind == "token" ? e.Text.size() : 0;
  // The kept tokens alone would not reach this sum; the merged part has to add at least half of
  // its allowed size.
  EXPECT_GE(text.size(), keptTokens + kMergedTextBytes / 2) << "the merged text came before the kept events";
  // A page rendered before the end follows from its own cursor: the text
  // after it, whether that event was merged or kept.
  auto from = c.fetch("GET", "/runs/1/events?after=" + std::to_string(last - 2));
  EXPECT_EQ(from.status, 200);
  EXPECT_NE(from.body.find("\"seq\":" + std::to_string(last) + ","), std::string::npos);
  // With 33 events the cursor is 31: seq 33 has to come, and seq 31, which the page already has,
  // must not come again.
  EXPECT_EQ(from.body.find("\"seq\":" + std::to_string(last - 2) + ","), std::string::npos);
}

TEST(RunEvents, KeepaliveAndLimit) {
  sseTimings t;
  t.tick = 20ms;
  // With 150 ms between keep-alives and a limit of 2000 ms, about thirteen fit into one stream, so
  // the two read below arrive well before the limit ends it.
  t.keepalive = 150ms;
  t.limit = 2000ms;
  ServedConsole c{DepsOf<>{}, t};
  runRecord r = beginRun(c.store());
  {
    httpserver::testing::Conn conn(c.port);
    conn.SendRequest("GET", "/runs/1/events", {}, "", c.host());
    conn.ReadHead();
    FrameReader frames(conn);
    // Quiet: a keep-alive comment, and again after the next quiet spell.
    EXPECT_EQ(frames.next(), ": keepalive");
    EXPECT_EQ(frames.next(), ": keepalive");
    // Past the limit the stream ends without "done", the run still going.
    auto t0 = std::chrono::steady_clock::now();
    std::string f;
    while (!(f = frames.next()).empty()) EXPECT_EQ(f, ": keepalive");
    // The bound is generous beside the 2000 ms limit; it is there to catch a stream that ignores
    // the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(c.store().get(r.ID)->State, "running");
  }
}

TEST(RunEvents, EvictedRunAnswers404) {
  ServedConsole c;
  runRecord r = beginRun(c.store());
  c.store().finish(r.ID, [](runRecord& rec) { rec.State = "succeeded"; });
  // The run has ended but is still found, which shows that the 404 answers below come from the
  // runs that follow and not from its end.
  EXPECT_EQ(c.fetch("GET", "/runs/1").status, 200);
  // Every further run is finished before the next begins, so the store fills with ended runs, and
  // 101 of them are enough to push out run 1.
  for (int i = 0; i < 101; i++) {
    auto more = c.store().begin("run", {"x"}, {}, "k", "", {});
    c.store().finish(more->ID, [](runRecord& rec) { rec.State = "succeeded"; });
  }
  EXPECT_EQ(c.fetch("GET", "/runs/1").status, 404);
  EXPECT_EQ(c.fetch("GET", "/runs/1/events").status, 404);
}

TEST(RunEvents, ShutdownEndsAnOpenStream) {
  ServedConsole c;
  // This run is never finished, so the stream has no reason of its own to end before the shutdown.
  beginRun(c.store());
  httpserver::testing::Conn conn(c.port);
  conn.SendRequest("GET", "/runs/1/events", {}, "", c.host());
  // Reading the head first makes sure the stream is open when Shutdown is called.
  conn.ReadHead();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.http->Shutdown(5s));
  // Shutdown may take up to five seconds, but it has to return within two: the open stream must
  // end when told to, not be waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Invalid UTF-8 and "</script>" in a token travel as valid JSON, escaped.
TEST(HostilePages, StreamFramesCarryValidJSON) {
  // The byte \xc3 starts a two-byte character but a space follows it, and \xff can occur nowhere
  // in UTF-8. Each becomes one U+FFFD in the frame, and the characters around them stay.
  const std::string kBadUTF8 = "caf\xc3 \xff!";
  ServedConsole c;
  auto r = c.store().begin("run", {"x"}, {}, "x", "", {});
  c.store().appendEvent(r->ID, "token", kBadUTF8 + "</script>", "");
  c.store().finish(r->ID, [](runRecord& rec) { rec.State = "succeeded"; });
  auto a = c.fetch("GET", "/runs/1/events");
  EXPECT_EQ(
      a.body,
      "event: token\ndata: {\"seq\":1,\"kind\":\"token\",\"text\":\"caf\\ufffd \\ufffd!\\u003c/script\\u003e\"}\n\n"
      "event: done\ndata: {\"state\":\"done\"}\n\n");
}

TEST(RunPage, ViewOfARun) {
  runRecord r;
  r.ID = 4;
  r.Kind = "flow";
  r.Refs = {"a/x", "b/y"};
  r.State = "running";
  r.StartedAt = std::chrono::system_clock::now() - 65s;
  r.MemberOrder = 2;
  r.MemberTotal = 3;
  r.MemberRef = "b/y";
  r.ChatKey = "a/x\u2192b/y";
  // The view gets its time as an argument, so the elapsed time is exactly 65 seconds, "1m5s",
  // however slowly the test runs.
  runView v = viewRun(r, r.StartedAt + 65s);
  EXPECT_EQ(v.Refs, "a/x \u2192 b/y");
  EXPECT_TRUE(v.Running);
  EXPECT_EQ(v.Elapsed, "1m5s");
  EXPECT_EQ(v.Progress, "member 2/3 \u2014 b/y");
  EXPECT_EQ(v.Back, "/");
  EXPECT_EQ(v.BackText, "console");

  r.State = "succeeded";
  r.EndedAt = r.StartedAt + 3600s + 3s;
  r.Output = base::Json{{"z", 1}, {"a", "<&>"}};
  r.ChatKey = "studio:my proj";
  // For an ended run the time passed in is ignored: it equals the start here, yet the elapsed time
  // is the 3603 seconds up to EndedAt.
  v = viewRun(r, r.StartedAt);
  EXPECT_EQ(v.Elapsed, "1h0m3s");
  // The member fields are still set; the line disappears because the run is no longer running.
  EXPECT_EQ(v.Progress, "");
  // The text itself: the page escapes it, so JSON's HTML escapes would only
  // show to the reader.
  EXPECT_EQ(v.OutputJSON, "{\n  \"a\": \"<&>\",\n  \"z\": 1\n}");
  // The seven characters of "studio:" are dropped from the chat key and the rest is escaped as a
  // path segment, so the space becomes %20.
  EXPECT_EQ(v.Back, "/studio/my%20proj");
  EXPECT_EQ(v.BackText, "Studio");
  r.EndedAt = r.StartedAt;
  EXPECT_EQ(viewRun(r, r.StartedAt).Elapsed, "0s");
}

TEST(RunPage, Answers) {
  ServedConsole c;
  EXPECT_EQ(c.fetch("GET", "/runs/abc").status, 404);
  EXPECT_EQ(c.fetch("GET", "/runs/1").status, 404);
  runRecord r = beginRun(c.store());
  c.store().appendEvent(r.ID, "token", "partial", "");
  auto running = c.fetch("GET", "/runs/1");
  EXPECT_EQ(running.status, 200);
  EXPECT_NE(running.body.find("<title>run #1 \u2014 orvel-store</title>"), std::string::npos);
  EXPECT_NE(running.body.find("<noscript><meta http-equiv=\"refresh\" content=\"2\"></noscript>"), std::string::npos);
  // The page already shows the text of event 1, so its live view has to follow from cursor 1; from
  // 0 the token would appear twice.
  EXPECT_NE(running.body.find("data-after=\"1\""), std::string::npos);
  EXPECT_NE(running.body.find("/static/run.js"), std::string::npos);
  EXPECT_NE(running.body.find("Live output"), std::string::npos);
  EXPECT_NE(running.body.find("class=\"nav active\" aria-current=\"page\">My Library"), std::string::npos);
  c.store().finish(r.ID, [](runRecord& rec) {
    rec.State = "failed";
    rec.ErrMsg = "boom";
  });
  auto ended = c.fetch("GET", "/runs/1");
  // An ended run cannot change any more, so neither the refresh nor the script that follows the
  // stream is on its page.
  EXPECT_EQ(ended.body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(ended.body.find("/static/run.js"), std::string::npos);
  EXPECT_NE(ended.body.find("Streamed output"), std::string::npos);
  EXPECT_NE(ended.body.find("<div class=\"flash err\" role=\"alert\">boom</div>"), std::string::npos);
}

TEST(RunHelpers, Texts) {
  qel::Event p;
  p.Kind = "progress";
  p.Stage = "load";
  p.Pct = 0;
  EXPECT_EQ(eventDisplayText(p), "load (0%)");
  p.Pct = -1;
  EXPECT_EQ(eventDisplayText(p), "load");
  qel::Event t;
  t.Kind = "token";
  t.Text = "x";
  // Set to show that the stage matters for progress events only.
  t.Stage = "ignored";
  EXPECT_EQ(eventDisplayText(t), "x");

  qel::FlowResult f;
  f.Members = {{1, "a/x", true, std::nullopt, ""}, {2, "b/y", false, std::nullopt, "bad input"}};
  f.FailedAt = 2;
  EXPECT_EQ(flowFailureMessage(f), "member 2 (b/y) failed: bad input");
  f.FailedAt = 0;
  EXPECT_EQ(flowFailureMessage(f), "flow failed");
  // One past the last member: the bounds check must refuse it as it refuses 0.
  f.FailedAt = 3;
  EXPECT_EQ(flowFailureMessage(f), "flow failed");
}

TEST(RunHelpers, StrategyFromForm) {
  struct Case {
    const char* query;
    bool loops;
    int turns;
  };
  // In a query "+" stands for a space, so "+7" is read as " 7" and "loop++" as "loop" with two
  // spaces; trimming mends both. The twenty-digit number does not fit and counts as bad, giving 6,
  // whereas 150 is a good number above the range and gives 100. The mode is compared with its
  // case, so "Loop" does not loop.
  const Case cases[] = {
      {"strategy_mode=loop&max_turns=0", true, 6},
      {"strategy_mode=loop&max_turns=-3", true, 6},
      {"strategy_mode=loop&max_turns=many", true, 6},
      {"strategy_mode=loop&max_turns=", true, 6},
      {"strategy_mode=loop", true, 6},
      {"strategy_mode=loop&max_turns=150", true, 100},
      {"strategy_mode=loop&max_turns=1", true, 1},
      {"strategy_mode=loop&max_turns=+7", true, 7},
      {"strategy_mode=loop&max_turns=99999999999999999999", true, 6},
      {"strategy_mode=Loop&max_turns=3", false, 0},
      {"strategy_mode=loop++&max_turns=3", true, 3},
      {"strategy_mode=sequential", false, 0},
      {"", false, 0},
  };
  for (const Case& k : cases) {
    httpserver::Request r;
    r.method = "GET";
    r.raw_query = k.query;
    agentrun::FlowStrategy s = flowStrategyFromRequest(r);
    EXPECT_EQ(s.Loops, k.loops) << k.query;
    EXPECT_EQ(s.MaxTurns, k.turns) << k.query;
  }
  agentrun::FlowStrategy loop;
  loop.Loops = true;
  loop.MaxTurns = 4;
  httpserver::Values v;
  // An older max_turns is already there: a looping strategy replaces it with 4, while a plain one
  // leaves the 9 alone. The values are passed by copy, so the second call starts from 9 again.
  v.Set("max_turns", "9");
  v.Set("x", "1");
  EXPECT_EQ(strategyQuery(v, loop).Encode(), "max_turns=4&strategy_mode=loop&x=1");
  EXPECT_EQ(strategyQuery(v, agentrun::FlowStrategy{}).Encode(), "max_turns=9&x=1");
  EXPECT_EQ(strategySummary(loop), "looping \u00b7 up to 4 turns, or until an agent says it's done");
  EXPECT_EQ(strategySummary(agentrun::FlowStrategy{}), "");
}

// ---- run tasks ----

TEST(RunTasks, EventsOutcomeAndBusyKeys) {
  auto console = newConsole();
  runRequest req{"run", {"acme/echo"}, {"agent-1"}, "agent-1", "hi", {}};
  // Holds the first run open until the second start has been tried; without it the run could end
  // first and the agent would no longer be busy.
  std::atomic<bool> go{false};
  auto rec = ServerPeer::startRun(*console, req, [&](const base::Context&, int64_t id) {
    // The store belongs to the console, so the shared pointer made for the recorder has a deleter
    // that does nothing; an ordinary one would free the store when the task ends.
    auto rec = eventRecorder(std::shared_ptr<runStore>(&ServerPeer::store(*console), [](runStore*) {}), id);
    qel::Event e;
    e.Kind = "token";
    e.Text = "hello";
    rec(e);
    while (!go) std::this_thread::sleep_for(1ms);
    runOutcome o;
    o.ok = true;
    o.output = base::Json{{"answer", 42}};
    return o;
  });
  ASSERT_TRUE(rec);
  EXPECT_TRUE(ServerPeer::hasActiveRuns(*console));
  auto busy = ServerPeer::startRun(*console, req, [](const base::Context&, int64_t) { return runOutcome{}; });
  ASSERT_FALSE(busy);
  // The error's type is checked, not its text, so a start refused for some other reason does not
  // pass.
  EXPECT_NE(busy.error().As<errAgentBusy>(), nullptr);
  go = true;
  // The run ends on its own thread, so the test polls for it: 2000 waits of 5 ms, ten seconds at
  // most.
  for (int i = 0; i < 2000 && ServerPeer::hasActiveRuns(*console); i++) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ServerPeer::hasActiveRuns(*console));
  // The record is fetched again because rec dates from the start of the run and does not show how
  // it ended.
  auto done = ServerPeer::store(*console).get(rec->ID);
  EXPECT_EQ(done->State, "succeeded");
  EXPECT_EQ(done->TokenText, "hello");
  EXPECT_EQ((*done->Output)["answer"], 42);
  ServerPeer::close(*console);
}

TEST(RunTasks, ARunThatThrowsStillReleasesItsKeys) {
  auto console = newConsole();
  runRequest req{"run", {"acme/echo"}, {"agent-1"}, "agent-1", "hi", {}};
  auto rec = ServerPeer::startRun(
      *console, req, [](const base::Context&, int64_t) -> runOutcome { throw std::runtime_error("disk on fire"); });
  // Starting succeeds even though the body throws: the exception belongs to the run's task and
  // shows up as the run's outcome, not as an error of startRun.
  ASSERT_TRUE(rec);
  for (int i = 0; i < 2000 && ServerPeer::hasActiveRuns(*console); i++) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(ServerPeer::hasActiveRuns(*console));
  auto done = ServerPeer::store(*console).get(rec->ID);
  EXPECT_EQ(done->State, "failed");
  // The exception's own text follows a fixed opening, so the thread can name the cause.
  EXPECT_EQ(done->ErrMsg, "the run stopped unexpectedly: disk on fire");
  // The agent can run again.
  EXPECT_TRUE(ServerPeer::startRun(*console, req, [](const base::Context&, int64_t) { return runOutcome{}; }));
  ServerPeer::close(*console);
}

TEST(RunTasks, CutTextNeverSplitsACharacter) {
  EXPECT_EQ(cutText("abc", 600), "abc");
  std::string s(600, 'x');
  EXPECT_EQ(cutText(s, 600), s);
  // The limit itself still fits; the 601st character is replaced by the ellipsis, which comes on
  // top of the 600.
  EXPECT_EQ(cutText(s + "y", 600), s + "\u2026");
  std::string wide;
  for (int i = 0; i < 601; i++) wide += "\u00e9";
  std::string cut = cutText(wide, 600);
  // The limit counts characters, not bytes: 600 characters of two bytes make 1200, and the
  // ellipsis adds three, 1203 in all.
  EXPECT_EQ(cut.size(), 600u * 2 + 3);
  EXPECT_TRUE(base::ValidUTF8(cut));
}

// A real agent folder run through the default RunFolder: Close kills its
// process while it runs.
TEST(RunTasks, CloseEndsTheAgentProcess) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  std::string agent = base::JoinPath(dir.path(), "sleeper");
  ASSERT_TRUE(base::MkdirAll(agent, 0700));
  ASSERT_TRUE(base::WriteFile(base::JoinPath(agent, "agent.yaml"),
                              "name: \"sleeper\"\ndescription: \"waits\"\nversion: \"0.1.0\"\n", 0600));
  std::string pidFile = base::JoinPath(dir.path(), "pid");
  // The agent writes its process id to a ".tmp" file and then renames it. A rename shows the whole
  // file or none, so the wait below cannot read a half-written number. The sleep of 120 seconds
  // keeps the process alive until close ends it.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(agent, "main.py"),
                              "import os, time, qel_stream\n"
                              "def run(inputs):\n"
                              "    with open(" +
                                  base::Quote(pidFile) +
                                  " + '.tmp', 'w') as f:\n"
                                  "        f.write(str(os.getpid()))\n"
                                  "    os.rename(" +
                                  base::Quote(pidFile) + " + '.tmp', " + base::Quote(pidFile) +
                                  ")\n"
                                  "    qel_stream.token('started')\n"
                                  "    time.sleep(120)\n"
                                  "    return {}\n",
                              0600));
  auto console = newConsole();
  const RunDeps d = *ServerPeer::runtime(*console)->runDeps;
  runRequest req{"run", {"sleeper"}, {"studio:" + agent}, "studio:sleeper", "", {}};
  // The task uses d and console by reference, so both have to stay alive until it has ended.
  auto rec = ServerPeer::startRun(*console, req, [&d, agent, &console](const base::Context& ctx, int64_t id) {
    qel::RunOptions o;
    o.SkipDeps = true;
    o.OnEvent = eventRecorder(std::shared_ptr<runStore>(&ServerPeer::store(*console), [](runStore*) {}), id);
    return outcomeOf(d.RunFolder(ctx, agent, o));
  });
  ASSERT_TRUE(rec);
  // Wait for the agent to report its process.
  for (int i = 0; i < 3000 && !base::PathExists(pidFile); i++) std::this_thread::sleep_for(10ms);
  // The wait lasts 30 seconds at most (3000 times 10 ms). If the file has not appeared by then,
  // this read fails and the test stops before it parses a number.
  auto pidText = base::ReadFile(pidFile);
  ASSERT_TRUE(pidText) << "the agent never started";
  pid_t pid = std::stoi(*pidText);
  // Signal 0 is not delivered; the call only tells whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Called while the agent is in its long sleep, so close can return soon only by ending the
  // process.
  ServerPeer::close(*console);
  // Close waited for the run task: the process is gone and the run ended.
  EXPECT_NE(::kill(pid, 0), 0);
  auto done = ServerPeer::store(*console).get(rec->ID);
  // The agent never returned its result, so a run ended by close counts as failed and is not left
  // as running.
  EXPECT_EQ(done->State, "failed");
  EXPECT_FALSE(ServerPeer::hasActiveRuns(*console));
}

}  // namespace
}  // namespace qelconsole
