#include "qelconsole/core/runs/runstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qelconsole {
namespace {

runRecord begin(runStore& s, std::vector<std::string> busy, std::string kind = "run", std::string chat = "c") {
  auto r = s.begin(kind, {"a/x"}, busy, chat, "prompt", {"f.txt"});
  EXPECT_TRUE(r);
  return r ? *r : runRecord{};
}

void end(runStore& s, int64_t id, std::string state = "succeeded") {
  s.finish(id, [&](runRecord& r) { r.State = state; });
}

// A follower woken by a run's feed, as a stream is (subscribe): it counts
// its wakes, and waits (bounded) for the count to move past one it saw.
class wakeCount {
 public:
  explicit wakeCount(std::shared_ptr<const runFeed> feed) : feed_(std::move(feed)) {
    id_ = feed_->subscribe([this] {
      std::lock_guard<std::mutex> lock(mu_);
      count_++;
      cv_.notify_all();
    });
  }
  ~wakeCount() { feed_->unsubscribe(id_); }
  wakeCount(const wakeCount&) = delete;
  wakeCount& operator=(const wakeCount&) = delete;

  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // Until the count differs from `seen` or `d` has passed: true for a
  // wake, false when the time ran out.
  bool waitPast(uint64_t seen, std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ != seen; });
  }

 private:
  std::shared_ptr<const runFeed> feed_;
  uint64_t id_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t count_ = 0;
};

TEST(RunStore, IdsAndBusyKeys) {
  runStore s;
  EXPECT_FALSE(s.anyActive());
  runRecord a = begin(s, {"agent-a"});
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(a.State, "running");
  EXPECT_EQ(a.Attachments, std::vector<std::string>{"f.txt"});
  // A flow that includes a running agent is refused with the first held
  // key in member order; nothing is taken and no id is used.
  runRecord b = begin(s, {"agent-b"});
  auto refused = s.begin("flow", {"x", "y", "z"}, {"agent-c", "agent-b", "agent-a"}, "k", "", {});
  ASSERT_FALSE(refused);
  const errAgentBusy* busy = refused.error().As<errAgentBusy>();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->Ent, "agent-b");
  EXPECT_EQ(busy->RunID, b.ID);
  EXPECT_EQ(refused.error().message(), "agent agent-b is already running (run #2) \u2014 wait for it to finish");
  runRecord c = begin(s, {"agent-c"});  // agent-c was not taken by the refusal
  EXPECT_EQ(c.ID, 3);
  // The same agent twice in one flow is one key, released at finish.
  end(s, a.ID);
  end(s, b.ID);
  end(s, c.ID);
  EXPECT_FALSE(s.anyActive());
  runRecord twice = begin(s, {"agent-a", "agent-a"}, "flow");
  EXPECT_TRUE(s.anyActive());
  end(s, twice.ID);
  EXPECT_FALSE(s.anyActive());
  EXPECT_TRUE(begin(s, {"agent-a"}).ID == 5);
}

TEST(RunStore, FinishRules) {
  runStore s;
  runRecord r = begin(s, {"k"});
  s.finish(r.ID, [](runRecord& rec) {
    EXPECT_EQ(rec.EndedAt, base::SysTime{});  // set after the mutation
    rec.ErrMsg = "x";
  });
  auto got = s.get(r.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "failed");  // left running by the mutation
  EXPECT_NE(got->EndedAt, base::SysTime{});
  EXPECT_EQ(got->ErrMsg, "x");
  // Unknown ids are ignored; the mutation is not called.
  bool called = false;
  s.finish(99, [&](runRecord&) { called = true; });
  EXPECT_FALSE(called);
  s.appendEvent(99, "log", "x", "");
  s.progress(99, 1, 2, "r");
  EXPECT_FALSE(s.get(99));
  EXPECT_FALSE(s.eventsSince(99, 0).found);
}

TEST(RunStore, EvictsOldestFinishedOnly) {
  runStore s;
  std::vector<int64_t> ids;
  for (int i = 0; i < 101; i++) ids.push_back(begin(s, {}).ID);
  // 101 running records: nothing evicted.
  EXPECT_EQ(s.recent(1000).size(), 101u);
  end(s, ids[5]);
  end(s, ids[7]);
  runRecord next = begin(s, {});
  // 102 records, 2 over: the two finished ones go, oldest first.
  EXPECT_FALSE(s.get(ids[5]));
  EXPECT_FALSE(s.get(ids[7]));
  EXPECT_TRUE(s.get(ids[0]));
  EXPECT_TRUE(s.get(next.ID));
  EXPECT_EQ(s.recent(1000).size(), 100u);
  for (int64_t id : ids) end(s, id);
  begin(s, {});
  // Down to 100 again: the oldest finished records went.
  auto all = s.recent(1000);
  EXPECT_EQ(all.size(), 100u);
  EXPECT_FALSE(s.get(ids[0]));
}

TEST(RunStore, EventsTokensAndStatus) {
  runStore s;
  runRecord r = begin(s, {});
  for (int i = 1; i <= 501; i++) s.appendEvent(r.ID, "log", "line " + std::to_string(i), "");
  auto got = s.get(r.ID);
  EXPECT_EQ(got->EventSeq, 501);
  EXPECT_EQ(got->Events->size(), 500u);
  auto since = s.eventsSince(r.ID, 0);
  ASSERT_EQ(since.events.size(), 500u);
  EXPECT_EQ(since.events.front().Seq, 2);
  EXPECT_EQ(since.events.back().Seq, 501);
  EXPECT_EQ(since.state, "running");
  EXPECT_EQ(s.eventsSince(r.ID, 499).events.size(), 2u);
  EXPECT_EQ(got->Status, "line 501");
  s.appendEvent(r.ID, "log", "   \n", "");
  EXPECT_EQ(s.get(r.ID)->Status, "line 501");  // a blank text leaves it
  s.appendEvent(r.ID, "progress", "  stage  ", "m");
  EXPECT_EQ(s.get(r.ID)->Status, "stage");

  // Token text keeps its last 65536 bytes, starting on a character: 70000
  // bytes of "é" (2 bytes each) and one "x".
  runRecord t = begin(s, {});
  std::string text;
  for (int i = 0; i < 35000; i++) text += "\xc3\xa9";
  s.appendEvent(t.ID, "token", "x" + text, "");
  std::string kept = s.get(t.ID)->TokenText;
  EXPECT_LE(kept.size(), 65536u);
  EXPECT_GE(kept.size(), 65535u);
  EXPECT_EQ(static_cast<unsigned char>(kept[0]), 0xC3);  // never a continuation byte
  EXPECT_TRUE(s.get(t.ID)->Status.empty());              // tokens are no status
}

// A run's stream as a follower reads it from `cursor`: the token texts of
// its frames joined, and the Seq of each frame.
struct followed {
  std::string text;
  std::vector<int64_t> seqs;
  std::string state;
};
followed readFrom(const runFeed& feed, int64_t cursor) {
  followed out;
  runFeed::Frames got = feed.framesSince(cursor);
  for (const auto& wire : got.wire) {
    size_t data = wire->find("\ndata: ");
    EXPECT_NE(data, std::string::npos);
    auto j = base::Parse(std::string_view(*wire).substr(data + 7));
    EXPECT_TRUE(j);
    if (!j) continue;
    out.seqs.push_back((*j)["seq"].get<int64_t>());
    if ((*j)["kind"] == "token") out.text += (*j)["text"].get<std::string>();
  }
  EXPECT_EQ(got.cursor, out.seqs.empty() ? cursor : out.seqs.back());
  out.state = got.state;
  return out;
}

// Runs that stream far more than their bytes: whatever its cursor, a
// follower gets the text after it, whole or (when it is beyond the merged
// text's bound) its end, never less than the token text a page shows,
// and the run keeps to its bound all along.
TEST(RunStore, ARunBeyondItsBytesKeepsItsTextForEveryFollower) {
  struct Case {
    std::string name;
    int events;
    std::function<std::pair<std::string, std::string>(int i)> event;  // kind, text
  };
  auto big = [](size_t size) {
    return [size](int i) {
      std::string t = "<" + std::to_string(i) + ">";
      t.resize(size, static_cast<char>('a' + i % 26));
      return std::pair<std::string, std::string>{"token", t};
    };
  };
  const Case cases[] = {
      {"large tokens", 40, big(300u << 10)},
      {"tokens each beyond the run's bytes", 3, big(kRunEventBytes + 1000)},
      {"many small tokens among log lines", 3000,
       [](int i) {
         if (i % 7 == 3) return std::pair<std::string, std::string>{"log", "line " + std::to_string(i)};
         return std::pair<std::string, std::string>{"token", "t" + std::to_string(i) + " "};
       }},
      {"two-byte characters cut anywhere", 30,
       [](int i) {
         std::string t(i % 2 == 0 ? "x" : "");
         for (int k = 0; k < 100000; k++) t += "\xc3\xa9";
         return std::pair<std::string, std::string>{"token", t};
       }},
  };
  const size_t bound = kRunEventBytes + 3 * kMergedTextBytes + kMaxTokenText;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    runStore s;
    runRecord r = begin(s, {});
    auto feed = s.follow(r.ID);
    std::string all;
    std::vector<size_t> ends{0};  // the token bytes through each event
    size_t most = 0;
    for (int i = 0; i < cs.events; i++) {
      auto [kind, text] = cs.event(i);
      s.appendEvent(r.ID, kind, text, "");
      if (kind == "token") all += text;
      ends.push_back(all.size());
      most = std::max(most, s.bytes());
      EXPECT_EQ(s.bytes(), feed->bytes() + s.get(r.ID)->TokenText.size() + s.get(r.ID)->Status.size());
    }
    end(s, r.ID);
    EXPECT_LE(most, bound);
    std::string page = s.get(r.ID)->TokenText;
    ASSERT_EQ(page, all.substr(all.size() - page.size()));
    const int64_t last = cs.events;
    for (int64_t cursor :
         {int64_t{-3}, int64_t{0}, int64_t{1}, last / 3, last / 2, last - 3, last - 2, last - 1, last, last + 5}) {
      SCOPED_TRACE(cursor);
      followed got = readFrom(*feed, cursor);
      std::string want = all.substr(ends[static_cast<size_t>(std::clamp<int64_t>(cursor, 0, last))]);
      ASSERT_LE(got.text.size(), want.size());
      EXPECT_TRUE(want.ends_with(got.text)) << "not the end of the text after the cursor";
      EXPECT_GE(got.text.size(), std::min(want.size(), kMaxTokenText));
      if (want.size() <= kMergedTextBytes / 2) {
        EXPECT_EQ(got.text.size(), want.size());
      }
      EXPECT_TRUE(got.text.empty() || (static_cast<unsigned char>(got.text[0]) & 0xC0) != 0x80);
      EXPECT_TRUE(std::is_sorted(got.seqs.begin(), got.seqs.end()));
      if (cursor < last) {
        ASSERT_FALSE(got.seqs.empty());
        EXPECT_GT(got.seqs.front(), cursor);
        EXPECT_EQ(got.seqs.back(), last);
      } else {
        EXPECT_TRUE(got.seqs.empty());
      }
    }
    // What a page shows is within what a late follower from the start gets.
    EXPECT_TRUE(readFrom(*feed, 0).text.ends_with(page));
    // The event log holds only what is not merged.
    EXPECT_LE(s.get(r.ID)->Events->size(), kMaxRunEvents);
  }
}

// A follower that falls behind by less than the merged text's bound gets
// every byte, though the tokens it has not read yet were merged (here
// pushed out by long log lines) before it asks.
TEST(RunStore, AFollowerBehindByLessThanTheMergedTextGetsEveryByte) {
  runStore s;
  runRecord r = begin(s, {});
  auto feed = s.follow(r.ID);
  std::string all, got;
  int64_t cursor = 0;
  auto read = [&] {
    runFeed::Frames f = feed->framesSince(cursor);
    for (const auto& wire : f.wire) {
      auto j = base::Parse(std::string_view(*wire).substr(wire->find("\ndata: ") + 7));
      ASSERT_TRUE(j);
      if ((*j)["kind"] == "token") got += (*j)["text"].get<std::string>();
    }
    cursor = f.cursor;
  };
  const std::string line(3u << 19, 'l');
  for (int round = 0; round < 6; round++) {
    for (size_t size : {size_t{200} << 10, size_t{7}, size_t{300} << 10, size_t{1}}) {
      std::string t(size, static_cast<char>('a' + round));
      s.appendEvent(r.ID, "token", t, "");
      all += t;
    }
    for (int k = 0; k < 3; k++) s.appendEvent(r.ID, "log", line, "");
    auto kept = s.get(r.ID)->Events;
    ASSERT_FALSE(kept->empty());
    EXPECT_EQ(kept->front().Kind, "log") << "this round's tokens were merged";
    read();
  }
  EXPECT_EQ(cursor, 6 * 7);
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

// Runs beyond the store's bytes: the oldest finished ones go first, a
// running one never, however old.
TEST(RunStore, TheStoreKeepsItsBytesDroppingTheOldestFinishedRunsFirst) {
  runStore s;
  const std::string token(1u << 20, 'x');
  auto stream = [&](int64_t id) {
    for (int i = 0; i < 8; i++) s.appendEvent(id, "token", token, "");
  };
  runRecord running = begin(s, {"long"});
  stream(running.ID);
  std::vector<int64_t> ended;
  for (int i = 0; i < 20; i++) {
    runRecord r = begin(s, {});
    stream(r.ID);
    end(s, r.ID);
    ended.push_back(r.ID);
    EXPECT_LE(s.bytes(), kStoreBytes + kRunEventBytes + 3 * kMergedTextBytes + kMaxTokenText);
  }
  EXPECT_LE(s.bytes(), kStoreBytes);
  EXPECT_TRUE(s.get(running.ID)) << "a running run is never dropped";
  EXPECT_TRUE(s.get(ended.back()));
  EXPECT_FALSE(s.get(ended.front()));
  // Kept: the newest finished ones, without a gap.
  size_t kept = 0;
  for (size_t i = 0; i < ended.size(); i++) {
    bool has = s.get(ended[i]).has_value();
    if (kept > 0) {
      EXPECT_TRUE(has) << ended[i];
    }
    kept += has ? 1 : 0;
  }
  EXPECT_GE(kept, 3u);
  EXPECT_LT(kept, ended.size());
  // Once it ends, the oldest run is the first to go.
  end(s, running.ID);
  runRecord next = begin(s, {});
  stream(next.ID);
  end(s, next.ID);
  EXPECT_FALSE(s.get(running.ID));
  EXPECT_TRUE(s.get(next.ID));
}

// What a finished run keeps of its end counts too: runs that each end
// with a large result (an answer of 1 MiB, a flow's members with theirs)
// are dropped, oldest first, as the store's bytes are reached, though
// they streamed nothing.
TEST(RunStore, ARunsResultCountsInTheStoresBytes) {
  const std::string answer(1u << 20, 'r');
  struct Case {
    std::string name;
    std::function<void(runRecord&)> settle;
  };
  const Case cases[] = {
      {"an output",
       [&](runRecord& r) {
         r.Output = base::Json{{"text", answer}};
       }},
      {"members' results",
       [&](runRecord& r) {
         for (int m = 0; m < 4; m++) {
           qel::FlowMemberResult member;
           member.Order = m + 1;
           member.Ref = "a/x";
           member.Result = base::Json::array({answer.substr(0, answer.size() / 4)});
           r.Members.push_back(std::move(member));
         }
       }},
      {"an error message", [&](runRecord& r) { r.ErrMsg = answer; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runStore s;
    std::vector<int64_t> ended;
    for (int i = 0; i < 60; i++) {
      runRecord r = begin(s, {});
      s.finish(r.ID, [&](runRecord& rec) {
        rec.State = "succeeded";
        c.settle(rec);
      });
      ended.push_back(r.ID);
      EXPECT_LE(s.bytes(), kStoreBytes + (2u << 20));
    }
    size_t kept = 0;
    for (int64_t id : ended) kept += s.get(id) ? 1 : 0;
    EXPECT_LT(kept * answer.size(), kStoreBytes) << kept << " results of 1 MiB kept";
    EXPECT_GE(kept, 20u);
    EXPECT_TRUE(s.get(ended.back()));
    EXPECT_FALSE(s.get(ended.front()));
  }
}

TEST(RunStore, SnapshotsDoNotSeeLaterChanges) {
  runStore s;
  runRecord r = begin(s, {});
  s.appendEvent(r.ID, "token", "a", "");
  auto snap = s.get(r.ID);
  s.appendEvent(r.ID, "token", "b", "");
  s.finish(r.ID, [](runRecord& rec) {
    rec.State = "succeeded";
    rec.Output = base::Json{{"k", 1}};
  });
  EXPECT_EQ(snap->Events->size(), 1u);
  EXPECT_EQ(snap->TokenText, "a");
  EXPECT_EQ(snap->State, "running");
  EXPECT_FALSE(snap->Output);
  EXPECT_EQ(s.get(r.ID)->Events->size(), 2u);
}

TEST(RunStore, EventsSinceCopiesOnlyTheEventsAfterItsCursor) {
  runStore s;
  runRecord r = begin(s, {});
  auto feed = s.follow(r.ID);
  ASSERT_TRUE(feed);
  EXPECT_FALSE(s.follow(99));
  for (int i = 1; i <= 520; i++) s.appendEvent(r.ID, "log", std::to_string(i), "");
  // Held: 21 to 520.
  struct Case {
    int64_t cursor;
    size_t count;
    int64_t first;
  };
  for (const Case& cs : {Case{-5, 500, 21}, Case{0, 500, 21}, Case{20, 500, 21}, Case{21, 499, 22}, Case{519, 1, 520},
                         Case{520, 0, 0}, Case{9999, 0, 0}}) {
    auto got = s.eventsSince(r.ID, cs.cursor);
    ASSERT_TRUE(got.found);
    ASSERT_EQ(got.events.size(), cs.count) << cs.cursor;
    if (cs.count > 0) {
      EXPECT_EQ(got.events.front().Seq, cs.first) << cs.cursor;
      EXPECT_EQ(got.events.front().Text, std::to_string(cs.first)) << cs.cursor;
      EXPECT_EQ(got.events.back().Seq, 520) << cs.cursor;
    }
  }
  // The state comes with the events, and each change wakes the run's
  // followers: a reader that sees the end has every event.
  wakeCount w(feed);
  uint64_t v = w.count();
  s.appendEvent(r.ID, "token", "last", "");
  end(s, r.ID);
  auto done = s.eventsSince(r.ID, 520);
  EXPECT_EQ(done.state, "succeeded");
  ASSERT_EQ(done.events.size(), 1u);
  EXPECT_EQ(done.events[0].Text, "last");
  EXPECT_EQ(w.count(), v + 2);
  // A dropped run is unknown; its feed, still held, reports it gone.
  for (size_t i = 0; i < kMaxRuns; i++) end(s, begin(s, {}).ID);
  EXPECT_FALSE(s.get(r.ID));
  EXPECT_FALSE(s.eventsSince(r.ID, 0).found);
  EXPECT_FALSE(feed->framesSince(0).found);
}

// Counts the wakes of many followers, change by change. Every wait is
// bounded: a lost wake shows as a follower whose wait ran out, and the test
// fails (it does not hang).
TEST(RunStore, OneChangeWakesEveryFollowerOnce) {
  using namespace std::chrono_literals;
  runStore s;
  runRecord r = begin(s, {});
  auto feed = s.follow(r.ID);
  constexpr int kFollowers = 64;
  constexpr int kChanges = 20;
  // Far longer than a wake takes on a loaded machine; only a lost wake
  // runs it out.
  constexpr auto kWaitBound = 5s;
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;    // followers about to wait in this round
  int reported = 0;  // followers back from their wait in this round
  int round = 0;     // the change the followers wait for
  bool stop = false;
  std::vector<std::vector<int>> wakes(kFollowers, std::vector<int>(kChanges, 0));
  std::vector<int> ranOut(kFollowers, 0);
  std::vector<int> extra(kFollowers, 0);
  std::vector<std::thread> followers;
  for (int k = 0; k < kFollowers; k++) {
    followers.emplace_back([&, k] {
      wakeCount w(feed);
      for (int i = 0; i < kChanges; i++) {
        uint64_t seen = w.count();
        {
          std::unique_lock<std::mutex> lock(mu);
          parked++;
          cv.notify_all();
        }
        bool woken = w.waitPast(seen, kWaitBound);
        std::unique_lock<std::mutex> lock(mu);
        if (woken && w.count() == seen + 1) {
          wakes[k][i]++;
        } else if (!woken) {
          ranOut[k]++;
        }
        reported++;
        cv.notify_all();
        // The next round begins once every follower is back.
        if (!cv.wait_for(lock, 30s, [&] { return stop || round > i; }) || stop) return;
      }
      // No change, no wake.
      uint64_t seen = w.count();
      if (w.waitPast(seen, 20ms)) extra[k]++;
    });
  }
  bool held = true;
  for (int i = 0; i < kChanges && held; i++) {
    std::unique_lock<std::mutex> lock(mu);
    held = cv.wait_for(lock, 30s, [&] { return parked == kFollowers; });
    if (!held) break;
    parked = 0;
    lock.unlock();
    s.appendEvent(r.ID, "token", "t", "");  // the one change of this round
    lock.lock();
    held = cv.wait_for(lock, 30s, [&] { return reported == kFollowers; });
    // One lost wake is enough: stop rather than wait out every round.
    if (std::count(ranOut.begin(), ranOut.end(), 0) != kFollowers) break;
    reported = 0;
    round = i + 1;
    cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = round < kChanges;
    cv.notify_all();
  }
  for (auto& t : followers) t.join();
  EXPECT_TRUE(held) << "followers did not come back from their waits";
  for (int k = 0; k < kFollowers; k++) {
    EXPECT_EQ(wakes[k], std::vector<int>(kChanges, 1)) << "follower " << k;
    EXPECT_EQ(ranOut[k], 0) << "follower " << k << " waited out its bound: a wake was lost";
    EXPECT_EQ(extra[k], 0) << "follower " << k << " woke without a change";
  }
}

// Followers streaming the run's frames as a stream does (the count of
// wakes read before the frames, then a wait for it to move), half of them
// with waits so short that some run out just as a change comes: each gets
// every event once, in order, and sees the end.
TEST(RunStore, FollowersGetEveryEventOnceAsTheirWaitsRunOut) {
  runStore s;
  runRecord r = begin(s, {});
  auto feed = s.follow(r.ID);
  constexpr int kFollowers = 48;
  std::vector<std::thread> followers;
  std::vector<std::vector<int64_t>> seen(kFollowers);
  for (int k = 0; k < kFollowers; k++) {
    followers.emplace_back([&, k] {
      wakeCount w(feed);
      int64_t cursor = 0;
      for (;;) {
        uint64_t woken = w.count();
        followed got = readFrom(*feed, cursor);
        seen[k].insert(seen[k].end(), got.seqs.begin(), got.seqs.end());
        if (!got.seqs.empty()) cursor = got.seqs.back();
        if (got.state != "running") return;
        w.waitPast(woken, std::chrono::milliseconds(k % 2 == 0 ? 10000 : 1));
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    s.appendEvent(r.ID, "token", "t", "");
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  end(s, r.ID);
  for (auto& t : followers) t.join();
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 50; i++) want.push_back(i);
  for (int k = 0; k < kFollowers; k++) EXPECT_EQ(seen[k], want) << k;
}

TEST(RunStore, ByChatKeyAndRecent) {
  runStore s;
  for (int i = 0; i < 60; i++) {
    runRecord r = begin(s, {}, "run", "chat");
    end(s, r.ID);
    if (i % 2 == 0) begin(s, {}, "run", "other");
  }
  auto mine = s.byChatKey("chat", 50);
  ASSERT_EQ(mine.size(), 50u);
  EXPECT_LT(mine.front().ID, mine.back().ID);  // oldest first
  EXPECT_EQ(mine.back().ChatKey, "chat");
  auto six = s.recent(6);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_GT(six.front().ID, six.back().ID);  // newest first
  EXPECT_TRUE(s.byChatKey("none", 50).empty());
}

TEST(RunStore, ChatThreadsGetTokenTextOnlyOfRunsInProgress) {
  runStore s;
  runRecord done = begin(s, {}, "run", "chat");
  runRecord live = begin(s, {}, "run", "chat");
  for (int64_t id : {done.ID, live.ID}) s.appendEvent(id, "token", std::string(1000, 't'), "");
  s.appendEvent(live.ID, "log", "  loading  ", "");
  s.finish(done.ID, [](runRecord& r) {
    r.State = "succeeded";
    r.Output = base::Json{{"answer", "42"}};
  });
  auto runs = s.byChatKey("chat", 50);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].ID, done.ID);
  EXPECT_EQ(runs[0].State, "succeeded");
  EXPECT_TRUE(runs[0].TokenText.empty());
  ASSERT_TRUE(runs[0].Output.has_value());
  EXPECT_EQ((*runs[0].Output)["answer"], "42");
  EXPECT_EQ(runs[1].TokenText, std::string(1000, 't'));
  EXPECT_EQ(runs[1].EventSeq, 2);
  EXPECT_EQ(runs[1].Status, "loading");
  EXPECT_EQ(runs[1].Prompt, "prompt");
  EXPECT_EQ(runs[1].Attachments, std::vector<std::string>{"f.txt"});
}

TEST(RunStore, ARunsFollowersAreWokenOnlyByThatRunsChanges) {
  runStore s;
  runRecord a = begin(s, {});
  runRecord b = begin(s, {});
  wakeCount wa(s.follow(a.ID));
  wakeCount wb(s.follow(b.ID));
  uint64_t seenA = wa.count();
  uint64_t seenB = wb.count();
  s.appendEvent(b.ID, "token", "x", "");
  s.progress(b.ID, 1, 2, "m");
  EXPECT_EQ(wa.count(), seenA);
  EXPECT_NE(wb.count(), seenB);
  EXPECT_FALSE(wa.waitPast(seenA, std::chrono::milliseconds(1)));  // b's changes do not wake it

  // A change of a, made while a's follower waits, wakes it.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.appendEvent(a.ID, "token", "y", "");
  });
  EXPECT_TRUE(wa.waitPast(seenA, std::chrono::milliseconds(10000)));
  EXPECT_NE(wa.count(), seenA);
  t.join();
  // Its end too.
  seenA = wa.count();
  end(s, a.ID);
  EXPECT_NE(wa.count(), seenA);
  EXPECT_TRUE(wa.waitPast(seenA, std::chrono::milliseconds(10000)));
}

TEST(RunStore, ADroppedRunWakesItsFollowers) {
  runStore s;
  runRecord first = begin(s, {});
  end(s, first.ID);
  auto feed = s.follow(first.ID);
  wakeCount w(feed);
  uint64_t seen = w.count();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Enough newer runs push the first one out.
    for (size_t i = 0; i < kMaxRuns; i++) end(s, begin(s, {}).ID);
  });
  EXPECT_TRUE(w.waitPast(seen, std::chrono::milliseconds(10000)));
  t.join();
  EXPECT_FALSE(s.get(first.ID).has_value());
  EXPECT_FALSE(feed->framesSince(0).found);
  // Once dropped, a follower reads it gone at once, from any cursor.
  EXPECT_FALSE(feed->framesSince(9999).found);
}

}  // namespace
}  // namespace qelconsole
