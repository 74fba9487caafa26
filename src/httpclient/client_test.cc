#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "httpclient/testserver.h"
#include "testsupport/env_testing.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

base::Json headersOf(const httplib::Request& req, std::initializer_list<const char*> names) {
  base::Json out = base::Json::object();
  for (const char* n : names) {
    if (req.has_header(n)) out[n] = req.get_header_value(n);
  }
  return out;
}

// Echoes the method, selected headers and the body as JSON.
void echo(const httplib::Request& req, httplib::Response& res) {
  base::Json j;
  j["method"] = req.method;
  j["target"] = req.target;
  j["body"] = req.body;
  j["headers"] = headersOf(req, {"Authorization", "Content-Type", "X-Custom", "X-Empty", "Expect", "User-Agent",
                                 "Accept-Encoding", "X-Api-Key", "X-Plain", "Content-Length"});
  res.set_header("X-Reply", "yes");
  res.set_header("Set-Thing", "one");
  res.set_header("Set-Thing", "two");
  res.set_content(j.dump(), "application/json");
}

base::Json bodyJSON(const Response& r) { return base::Json::parse(r.body); }

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(Do, SendsJSONWithHeadersAndReadsTheReply) {
  TestServer srv;
  srv->Post("/echo", echo);
  srv.Start();

  Request req;
  req.method = "POST";
  req.url = srv.URL("/echo");
  req.headers = {
      {"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Custom", "a, b"}, {"X-Empty", ""}};
  req.body = R"({"email":"a@b.c"})";
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-REPLY"), "yes");
  EXPECT_EQ(r->HeaderValues("set-thing"), (std::vector<std::string>{"one", "two"}));
  for (const auto& [k, v] : r->headers) EXPECT_EQ(k, base::AsciiLower(k));
  // The JSON reply came gzip-compressed and was decoded on arrival.
  EXPECT_EQ(r->Header("content-encoding"), "");
  EXPECT_EQ(r->effective_url, srv.URL("/echo"));
  auto j = bodyJSON(*r);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], req.body);
  EXPECT_EQ(j["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(j["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(j["headers"]["X-Custom"], "a, b");
  EXPECT_EQ(j["headers"]["Accept-Encoding"], "gzip");
  EXPECT_FALSE(j["headers"].contains("Expect"));

  // A large body without a content type: no 100-continue wait, no form type.
  Request big;
  big.method = "POST";
  big.url = srv.URL("/echo");
  big.body = std::string(3 << 20, 'z');
  auto b = Do(base::Context::Background(), big);
  ASSERT_TRUE(b) << b.error().message();
  auto bj = bodyJSON(*b);
  EXPECT_EQ(bj["body"].get<std::string>().size(), big.body.size());
  EXPECT_FALSE(bj["headers"].contains("Expect"));
  EXPECT_FALSE(bj["headers"].contains("Content-Type"));

  // An empty value is sent as an empty header, not dropped.
  RawServer capture("HTTP/1.1 204 No Content\r\n\r\n");
  Request empty;
  empty.url = capture.URL("/e");
  empty.headers = {{"X-Empty", ""}};
  ASSERT_TRUE(Do(base::Context::Background(), empty));
  ASSERT_EQ(capture.Requests().size(), 1u);
  EXPECT_NE(capture.Requests()[0].find("\r\nX-Empty:"), std::string::npos) << capture.Requests()[0];

  // A caller that asks for an encoding gets the bytes as sent.
  Request raw = req;
  raw.headers = {{"Accept-Encoding", "gzip"}};
  auto rr = Do(base::Context::Background(), raw);
  ASSERT_TRUE(rr) << rr.error().message();
  EXPECT_EQ(rr->Header("content-encoding"), "gzip");
  EXPECT_EQ(rr->body.substr(0, 2), "\x1f\x8b");
}

TEST(Do, StatusesAndMethodsAreRepliesNotErrors) {
  TestServer srv;
  srv->Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("s" + std::string(req.matches[1]), "application/octet-stream");
  });
  auto method_echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body + ":" + req.get_header_value("Content-Length"),
                    "application/octet-stream");
  };
  srv->Put("/m", method_echo);
  srv->Patch("/m", method_echo);
  srv->Delete("/m", method_echo);
  srv->Get("/m", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Method", req.method);
    res.set_content("get-body", "application/octet-stream");
  });
  srv.Start();

  for (int code : {200, 201, 204, 400, 401, 404, 429, 500, 503}) {
    Request req;
    req.url = srv.URL(fmt::format("/status/{}", code));
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << code << ": " << r.error().message();
    EXPECT_EQ(r->status, code);
    EXPECT_EQ(r->body, code == 204 ? "" : fmt::format("s{}", code));
  }

  struct Case {
    std::string method, body, want;
  };
  const Case cases[] = {
      {"PUT", "x=1", "PUT:x=1:3"}, {"PUT", "", "PUT::0"},         {"PATCH", "{}", "PATCH:{}:2"},
      {"DELETE", "", "DELETE::"},  {"DELETE", "d", "DELETE:d:1"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.URL("/m");
    req.body = c.body;
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message();
    EXPECT_EQ(r->body, c.want);
  }

  Request unnamed;
  unnamed.method = "";
  unnamed.url = srv.URL("/m");
  auto u = Do(base::Context::Background(), unnamed);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Header("x-method"), "GET");

  Request head;
  head.method = "HEAD";
  head.url = srv.URL("/m");
  auto h = Do(base::Context::Background(), head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("x-method"), "HEAD");
  EXPECT_EQ(h->body, "");
}

// The idle limit counts silences, not the whole call: a reply that is
// silent before its headers or in its body fails with ErrIdle, one whose
// pieces keep coming within the limit is read to its end however long it
// takes.
TEST(Do, AnIdleLimitEndsOnlyASilence) {
  TestServer srv;
  srv->Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(3s);
    res.set_content("late", "text/plain");
  });
  srv->Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      srv.Nap(3s);
      return false;
    });
  });
  srv->Get("/steady", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 12; i++) {
        sink.write(".", 1);
        if (!srv.Nap(50ms)) return false;
      }
      sink.done();
      return true;
    });
  });
  // (An event stream, which the server sends piece by piece, never
  // compressed and held back.)
  srv.Start();

  struct Case {
    std::string path;
    bool in_body;
    std::string want;
  };
  const Case cases[] = {
      {"/silent", false, fmt::format("Get \"{}\": no data from the server for 300ms", srv.URL("/silent"))},
      {"/stall", true, "no data from the server for 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = srv.URL(c.path);
    req.idle_timeout = 300ms;
    auto t0 = Clock::now();
    auto r = Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_GE(msSince(t0), 300);
    EXPECT_LT(msSince(t0), 2500);
    EXPECT_TRUE(r.error().Is(ErrIdle));
    EXPECT_FALSE(r.error().Is(ErrTimeout));
    EXPECT_EQ(InBody(r.error()), c.in_body);
    EXPECT_EQ(r.error().message(), c.want);
  }

  Request steady;
  steady.url = srv.URL("/steady");
  steady.idle_timeout = 400ms;
  auto r = Do(base::Context::Background(), steady);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(12, '.'));
}

TEST(Do, OwnTimeoutIsTellableFromTheCallersDeadline) {
  TestServer srv;
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.Nap(3s);
    res.set_content("late", "text/plain");
  });
  srv->Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      srv.Nap(3s);
      return false;
    });
  });
  srv.Start();

  {
    Request req;
    req.url = srv.URL("/slow");
    req.timeout = 200ms;
    auto t0 = Clock::now();
    auto r = Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_FALSE(r.error().Is(base::ErrDeadline));
    EXPECT_FALSE(InBody(r.error()));
    EXPECT_EQ(r.error().message(),
              fmt::format("Get \"{}\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                          srv.URL("/slow")));
  }
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    base::ScopedCancel done(cancel);
    Request req;
    req.url = srv.URL("/slow");
    req.timeout = 10s;
    auto t0 = Clock::now();
    auto r = Do(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_TRUE(r.error().Is(base::ErrDeadline));
    EXPECT_FALSE(r.error().Is(ErrTimeout));
    EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": context deadline exceeded", srv.URL("/slow")));
  }
  {
    Request req;
    req.url = srv.URL("/stall");
    req.timeout = 300ms;
    std::string got;
    req.on_data = [&](std::string_view c) {
      got += c;
      return true;
    };
    auto t0 = Clock::now();
    auto r = Do(base::Context::Background(), req);
    ASSERT_FALSE(r);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(got, "part");
    EXPECT_TRUE(r.error().Is(ErrTimeout));
    EXPECT_TRUE(InBody(r.error()));
    ASSERT_NE(r.error().As<TransferError>(), nullptr);
    EXPECT_EQ(r.error().As<TransferError>()->status, 200);
    EXPECT_EQ(r.error().message(),
              "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  }
}

TEST(Do, CancelEndsTheCallQuicklyBeforeAndDuringTheBody) {
  TestServer srv;
  std::atomic<int> hits{0};
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    srv.Nap(3s);
    res.set_content("late", "text/plain");
  });
  srv->Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      srv.Nap(3s);
      return false;
    });
  });
  srv.Start();

  {
    // Cancelled while the server holds the request.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<long long> cancelled_at{0};
    std::thread canceller([&, c = cancel] {
      auto end = Clock::now() + 10s;
      while (hits == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
      cancelled_at = Clock::now().time_since_epoch().count();
      c();
    });
    Request req;
    req.url = srv.URL("/slow");
    auto r = Do(ctx, req);
    auto ended = Clock::now().time_since_epoch().count();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(hits, 1);
    EXPECT_LT(std::chrono::nanoseconds(ended - cancelled_at.load()), 2s);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    EXPECT_FALSE(InBody(r.error()));
    EXPECT_EQ(r.error().message(), fmt::format("Get \"{}\": context canceled", srv.URL("/slow")));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> first{false};
    std::atomic<long long> cancelled_at{0};
    std::thread canceller([&, c = cancel] {
      while (!first) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      cancelled_at = Clock::now().time_since_epoch().count();
      c();
    });
    Request req;
    req.url = srv.URL("/stall");
    req.on_data = [&](std::string_view) {
      first = true;
      return true;
    };
    auto r = Do(ctx, req);
    auto ended = Clock::now().time_since_epoch().count();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::nanoseconds(ended - cancelled_at.load()), 2s);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    EXPECT_TRUE(InBody(r.error()));
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    int before = hits;
    Request req;
    req.url = srv.URL("/slow");
    auto r = Do(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(hits, before);
  }
}

TEST(Do, BodyCapAcceptsExactlyTheCapAndRefusesOneMore) {
  constexpr int64_t kCap = 8388608;
  TestServer srv;
  srv->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
  });
  srv.Start();

  struct Case {
    int64_t size, cap;
    bool truncate, stream, ok;
    int64_t want;
  };
  const Case cases[] = {
      {kCap, kCap, false, false, true, kCap},
      {kCap + 1, kCap, false, false, false, 0},
      {kCap + 1, kCap, true, false, true, kCap},
      {kCap + 1, -1, false, false, true, kCap + 1},
      {kCap, kCap, false, true, true, kCap},
      {kCap + 1, kCap, false, true, false, 0},
      {0, 0, false, false, true, 0},
      {1, 0, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("size {} cap {} truncate {} stream {}", c.size, c.cap, c.truncate, c.stream));
    Request req;
    req.url = srv.URL(fmt::format("/bytes/{}", c.size));
    req.max_body = c.cap;
    req.truncate_body = c.truncate;
    int64_t streamed = 0;
    if (c.stream) {
      req.on_data = [&](std::string_view s) {
        streamed += static_cast<int64_t>(s.size());
        return true;
      };
    }
    auto r = Do(base::Context::Background(), req);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
      EXPECT_TRUE(InBody(r.error()));
      EXPECT_EQ(r.error().message(), fmt::format("response body exceeds {} bytes", c.cap));
      EXPECT_LE(streamed, c.cap);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(c.stream ? streamed : static_cast<int64_t>(r->body.size()), c.want);
    EXPECT_EQ(r->truncated, c.truncate);
  }
}

TEST(Do, StreamsChunksBeforeTheBodyEnds) {
  TestServer srv;
  std::atomic<bool> client_saw_first{false};
  std::atomic<bool> seen_before_second{false};
  srv->Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("data: first\n\n", 13);
        auto end = Clock::now() + 5s;
        while (!client_saw_first && Clock::now() < end) std::this_thread::sleep_for(1ms);
        seen_before_second = client_saw_first.load();
        return true;
      }
      sink.write("data: second\n\n", 14);
      sink.done();
      return true;
    });
  });
  srv->Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(R"({"error":"bad"})", "application/octet-stream");
  });
  srv.Start();

  Request req;
  req.url = srv.URL("/events");
  std::vector<std::string> chunks;
  req.on_data = [&](std::string_view c) {
    chunks.emplace_back(c);
    if (c.find("first") != c.npos) client_saw_first = true;
    return true;
  };
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(seen_before_second);
  EXPECT_EQ(base::Join(chunks, ""), "data: first\n\ndata: second\n\n");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->stopped);

  // Returning false stops the stream early, and that is no failure.
  client_saw_first = false;
  int calls = 0;
  req.on_data = [&](std::string_view) {
    ++calls;
    client_saw_first = true;
    return false;
  };
  auto s = Do(base::Context::Background(), req);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->stopped);
  EXPECT_EQ(calls, 1);

  // A refusal's body is collected for the caller's message, not streamed.
  Request bad;
  bad.url = srv.URL("/refused");
  bool streamed = false;
  bad.on_data = [&](std::string_view) { return streamed = true; };
  auto b = Do(base::Context::Background(), bad);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, 400);
  EXPECT_EQ(b->body, R"({"error":"bad"})");
  EXPECT_FALSE(streamed);

  // An exception from the callback reaches the caller.
  Request thrower;
  thrower.url = srv.URL("/events");
  thrower.on_data = [&](std::string_view) -> bool {
    client_saw_first = true;
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(Do(base::Context::Background(), thrower), std::runtime_error);
}

// Without an Accept header of the caller's the request carries none (no
// library default such as "*/*"); one the caller names is sent as given.
TEST(Do, SendsNoAcceptHeaderUnlessTheCallerNamesOne) {
  RawServer srv("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  for (const char* accept : {"", "application/json"}) {
    Request req;
    req.url = srv.URL("/bundle");
    if (*accept) req.headers = {{"Accept", accept}};
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
  }
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(base::AsciiLower(seen[0]).find("\r\naccept:"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("\r\nAccept: application/json\r\n"), std::string::npos) << seen[1];
}

// Progress counts the body of a success as it arrives, streamed or
// collected, against its declared length; a reply without a length, or
// encoded for transport, has none; a refusal reports nothing.
TEST(Do, ReportsProgressOfASuccessfulBody) {
  TestServer srv;
  const std::string big(300000, 'x');
  srv->Get("/sized",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  srv->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= big.size()) {
        sink.done();
        return true;
      }
      sink.write(big.data() + offset, 100000);
      return true;
    });
  });
  srv->Get("/text", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");  // compressed on the way
  });
  srv->Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("no", "application/octet-stream");
  });
  srv.Start();
  struct Case {
    const char* path;
    bool stream;
    int64_t total;
  };
  for (const Case& c : {Case{"/sized", false, 300000}, Case{"/sized", true, 300000}, Case{"/chunked", true, -1},
                        Case{"/text", false, -1}}) {
    SCOPED_TRACE(fmt::format("{} stream={}", c.path, c.stream));
    Request req;
    req.url = srv.URL(c.path);
    if (c.stream) req.on_data = [](std::string_view) { return true; };
    std::vector<std::pair<int64_t, int64_t>> seen;
    req.on_progress = [&](int64_t got, int64_t total) { seen.emplace_back(got, total); };
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, 300000);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].second, c.total);
      if (i > 0) {
        EXPECT_GT(seen[i].first, seen[i - 1].first);
      }
    }
  }
  Request bad;
  bad.url = srv.URL("/refused");
  bool called = false;
  bad.on_progress = [&](int64_t, int64_t) { called = true; };
  auto b = Do(base::Context::Background(), bad);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->status, 500);
  EXPECT_FALSE(called);
}

TEST(Do, ARefusalBesideAStreamHasACapOfItsOwn) {
  TestServer srv;
  srv->Get("/refused/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(std::stoul(req.matches[1]), 'e'), "text/plain");
  });
  srv->Get("/ok/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'o'), "text/plain");
  });
  srv.Start();
  struct Case {
    std::string path;
    int64_t max_body;
    size_t collected, streamed;
    bool truncated;
  };
  const Case cases[] = {
      {"/refused/100", -1, 100, 0, false},
      {"/refused/101", -1, 100, 0, true},
      {"/refused/5000", 10, 100, 0, true},  // the stream's own cap does not apply
      {"/ok/5000", -1, 0, 5000, false},     // nor does the refusal cap to the stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = srv.URL(c.path);
    req.max_body = c.max_body;
    req.max_error_body = 100;
    size_t streamed = 0;
    req.on_data = [&](std::string_view s) {
      streamed += s.size();
      return true;
    };
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body.size(), c.collected);
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(r->truncated, c.truncated);
  }
}

TEST(Do, BodyCutShortIsAnErrorNeverAnEmptySuccess) {
  struct Case {
    std::string name, reply;
    bool ok, in_body;
    int status;
    std::string message;  // with {} for the URL
  };
  const Case cases[] = {
      {"short content-length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false, true, 200,
       "unexpected EOF"},
      {"empty body of declared length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, true, 200,
       "unexpected EOF"},
      {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false, true, 200,
       "unexpected EOF"},
      {"cut error reply", "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nhalf", false, true, 500, "unexpected EOF"},
      {"no reply at all", "", false, false, 0, "Get \"{}\": EOF"},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true, false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv(c.reply);
    Request req;
    req.url = srv.URL("/x");
    auto r = Do(base::Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, "all of it");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format(fmt::runtime(c.message), req.url));
    ASSERT_NE(r.error().As<TransferError>(), nullptr);
    EXPECT_EQ(r.error().As<TransferError>()->in_body, c.in_body);
    EXPECT_EQ(r.error().As<TransferError>()->status, c.status);
  }
}

TEST(Do, TransportErrorsNameTheRequest) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);  // nothing listens there now

  Request req;
  req.method = "POST";
  req.url = fmt::format("http://user:secret@127.0.0.1:{}/v1/me", port);
  auto r = Do(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Post \"http://127.0.0.1:{0}/v1/me\": dial tcp 127.0.0.1:{0}: connect: "
                                             "connection refused",
                                             port));
  EXPECT_FALSE(InBody(r.error()));
}

TEST(Do, RefusesBadInputBeforeSending) {
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string url = srv.URL("/x");
  struct Case {
    std::string name;
    Request req;
    std::string message;
  };
  auto with = [&](auto change) {
    Request r;
    r.url = url;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"header value with a line break", with([](Request& r) {
         r.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
       }),
       fmt::format("Get \"{}\": net/http: invalid header field value for \"X-Bad\"", url)},
      {"header name with a space", with([](Request& r) {
         r.headers = {{"X Bad", "v"}};
       }),
       fmt::format("Get \"{}\": net/http: invalid header field name \"X Bad\"", url)},
      {"method with a space", with([](Request& r) { r.method = "GE T"; }), "net/http: invalid method \"GE T\""},
      {"ftp scheme", with([](Request& r) { r.url = "ftp://127.0.0.1/x"; }),
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no scheme", with([](Request& r) { r.url = "127.0.0.1/x"; }),
       "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
      {"multipart name with a line break", with([](Request& r) {
         r.method = "POST";
         r.multipart = Multipart{}.Field("a\r\nb", "v");
       }),
       fmt::format("Post \"{}\": multipart: invalid field name \"a\\r\\nb\"", url)},
      {"multipart file name with a line break", with([](Request& r) {
         r.method = "POST";
         r.multipart = Multipart{}.File("f", "x\n.txt", "", "v");
       }),
       fmt::format("Post \"{}\": multipart: invalid file name \"x\\n.txt\"", url)},
  };
  for (const auto& c : cases) {
    auto r = Do(base::Context::Background(), c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(Do, MultipartFormReachesTheServer) {
  TestServer srv;
  base::Json seen;
  srv->Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, f] : req.files) {
      seen[name] = {{"filename", f.filename}, {"content_type", f.content_type}, {"content", f.content}};
    }
    seen["_auth"] = req.get_header_value("Authorization");
    res.status = 201;
  });
  srv.Start();

  const std::string binary("\x1f\x8b\0\x01\xff rest", 10);
  Request req;
  req.method = "POST";
  req.url = srv.URL("/upload");
  // A content type from the caller would lose the boundary: it is dropped.
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "multipart/form-data"}};
  req.multipart = Multipart{}
                      .Field("note", "hello world")
                      .File("bundle", "agent.tar.gz", "application/gzip", binary)
                      .File("plain", "notes.txt", "", "abc");
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(seen["note"]["content"], "hello world");
  EXPECT_EQ(seen["note"]["filename"], "");
  EXPECT_EQ(seen["bundle"]["filename"], "agent.tar.gz");
  EXPECT_EQ(seen["bundle"]["content_type"], "application/gzip");
  EXPECT_EQ(seen["bundle"]["content"].get<std::string>(), binary);
  EXPECT_EQ(seen["plain"]["content_type"], "application/octet-stream");
  EXPECT_EQ(seen["_auth"], "Bearer t");

  // Quotes in a file name are escaped, not able to end the parameter.
  RawServer raw("HTTP/1.1 204 No Content\r\n\r\n");
  Request q;
  q.method = "POST";
  q.url = raw.URL("/upload");
  q.multipart = Multipart{}.File("f", R"(a "q".txt)", "text/plain", "x");
  auto qr = Do(base::Context::Background(), q);
  ASSERT_TRUE(qr) << qr.error().message();
  auto reqs = raw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find(R"(name="f"; filename="a \"q\".txt")"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: multipart/form-data; boundary="), std::string::npos);
}

// A proxy from the environment carries every host but the loopback ones; a
// name that merely begins with "127." is a name like any other.
TEST(Do, OnlyLoopbackHostsSkipTheProxy) {
  TestServer direct;
  direct->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  direct.Start();
  TestServer proxy;
  proxy->Get("[\\s\\S]*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  proxy.Start();
  testsupport::ScopedEnv env;
  env.Set("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
  for (const char* name : {"HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.Unset(name);

  const std::string port = std::to_string(direct.port());
  struct Case {
    std::string host;
    std::string body;
  };
  const Case cases[] = {
      {"127.0.0.1", "direct"},
      {"localhost", "direct"},
      {"127.example.net", "proxied http://127.example.net:" + port + "/x"},
      {"127.0.0.1.example.net", "proxied http://127.0.0.1.example.net:" + port + "/x"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = "http://" + c.host + ":" + port + "/x";
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << c.host << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.host;
    EXPECT_EQ(r->body, c.body) << c.host;
  }
}

TEST(Do, UserinfoAuthenticatesButIsNeverReported) {
  TestServer srv;
  srv->Get("/auth", echo);
  srv.Start();
  Request req;
  req.url = fmt::format("http://user:pw@127.0.0.1:{}/auth", srv.port());
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bodyJSON(*r)["headers"]["Authorization"], "Basic dXNlcjpwdw==");
  EXPECT_EQ(r->effective_url, srv.URL("/auth"));
}

TEST(Do, ManyCallersAtOnce) {
  TestServer srv;
  srv->Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1], "application/octet-stream");
  });
  srv.Start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        Request req;
        req.url = srv.URL(fmt::format("/n/{}", i * 10 + k));
        auto r = Do(base::Context::Background(), req);
        if (r && r->body == std::to_string(i * 10 + k)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

}  // namespace
}  // namespace httpclient
