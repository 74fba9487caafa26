// How the server reads where one request ends and the next begins: a
// request whose framing two parties could read apart (a length beside a
// transfer coding, a field name with white space before its colon, a
// chunk size a lenient reader takes, a request line that is none, no Host
// or two) is refused with one answer and ends the connection, so nothing
// written behind it is ever obeyed; requests written back to back are all
// answered, in order, or the last answer says that the connection ends
// there. Real HTTP on 127.0.0.1 with a raw client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"
#include "httpserver/server_testing.h"
#include "httpserver/testclient.h"

namespace httpserver {
namespace {

using testing::Conn;
using testing::RawResponse;

class FramingTest : public testing::RoutedServerTest {
 protected:
  void SetUp() override {
    router_.Handle("POST /echo", [this](ResponseWriter& w, Request& r) {
      obeyed_++;
      w.Write("echo:" + r.body);
    });
    router_.Handle("GET /ping", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      w.WriteHeader(204);
    });
    router_.Handle("GET /page", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write("<p>page</p>");
    });
    // A page past the size whose head waits for its body.
    router_.Handle("GET /big", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      w.Write(std::string(200u << 10, 'b'));
    });
    router_.Handle("GET /stream", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      w.header().Set("Content-Type", "text/event-stream");
      w.Stream([](StreamSink& s) {
        (void)s.Write("data: 1\n\n");
        (void)s.Write("data: 2\n\n");
      });
    });
    router_.Handle("GET /refused", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      w.header().Set("Connection", "close");
      Error(w, "refused", 401);
    });
    router_.Handle("GET /bad", [this](ResponseWriter& w, Request&) {
      obeyed_++;
      Error(w, "bad", 400);
    });
    router_.Handle("GET /host", [this](ResponseWriter& w, Request& r) {
      obeyed_++;
      w.Write(r.host + " " + r.path);
    });
    start();
  }

  std::atomic<int> obeyed_{0};
};

// Each request is followed, in the same write, by a request that must
// never run: the refusal ends the connection before it is read.
TEST_F(FramingTest, AmbiguousFramingIsRefusedAndEndsTheConnection) {
  const std::string behind = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nsmuggled";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"length then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked then length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "15\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"length and chunked on a GET",
       "GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"space before the colon of Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"tab before the colon of Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length\t: 3\r\n\r\nabc"},
      {"space before the colon of another field", "GET /ping HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"space inside a field name", "GET /ping HTTP/1.1\r\nHost: x\r\nX Y: 1\r\n\r\n"},
      {"a field line without a colon", "GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding chunked\r\n\r\n"},
      {"an empty field name", "GET /ping HTTP/1.1\r\nHost: x\r\n: chunked\r\n\r\n"},
      {"a NUL in a field value", std::string("GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 41)},
      {"a bare CR in a field value", "GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\rTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send(c.request + behind);
    RawResponse a = conn.ReadResponse();
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  EXPECT_EQ(obeyed_.load(), 0);
}

// A chunked body is read as strictly as the head: a reader that takes
// "0x3" or " 3" for 3, or data without its CRLF, would read the rest as
// the next request.
TEST_F(FramingTest, LenientChunkFramingIsRefusedAndEndsTheConnection) {
  const std::string behind = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nsmuggled";
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a 0x prefix", "0x3\r\nabc\r\n0\r\n\r\n"},
      {"a space before the size", " 3\r\nabc\r\n0\r\n\r\n"},
      {"a space after the size", "3 \r\nabc\r\n0\r\n\r\n"},
      {"a negative size", "-3\r\nabc\r\n0\r\n\r\n"},
      {"a plus sign", "+3\r\nabc\r\n0\r\n\r\n"},
      {"no size at all", "\r\nabc\r\n0\r\n\r\n"},
      {"a size past any body", "1000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"a bare line feed after the size", "3\nabc\r\n0\r\n\r\n"},
      {"a control character in the extension",
       "3;a\x01"
       "b\r\nabc\r\n0\r\n\r\n"},
      {"no CRLF after the data", "3\r\nabcX\r\n0\r\n\r\n"},
      {"a bare line feed after the data", "3\r\nabc\n0\r\n\r\n"},
      {"data shorter than its size", "5\r\nabc\r\n0\r\n\r\n"},
      {"a trailer field", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
      {"no empty line after the last chunk", "3\r\nabc\r\n0\r\n"},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send(chunked + c.body + behind);
    RawResponse a = conn.ReadResponse();
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
  }
  EXPECT_EQ(obeyed_.load(), 0);
}

// A request line that is none (HTTP/0.9, another version, a method in
// small letters, the HTTP/2 preface), no Host or more than one: one
// answer, and the connection ends. HTTP/0.9 sends no empty line: it is
// answered as soon as its line has come.
TEST_F(FramingTest, BadRequestLinesAndHostsGetOneAnswerThenTheEnd) {
  const std::string behind = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a method in small letters", "get /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/0.9", "GET /ping\r\n", 400},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"another version", "GET /ping HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"a version in small letters", "GET /ping http/1.1\r\nHost: x\r\n\r\n", 400},
      {"two spaces", "GET  /ping HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a tab for a space", "GET\t/ping HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a space at the end", "GET /ping HTTP/1.1 \r\nHost: x\r\n\r\n", 400},
      {"a control character in the target", "GET /pi\x01ng HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a method the server does not serve", "TRACE /ping HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"no Host", "GET /ping HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"no Host on HTTP/1.0", "GET /ping HTTP/1.0\r\n\r\n", 400},
      {"two Host fields", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"the same Host twice", "GET /ping HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", 400},
      {"a handler's 400", "GET /bad HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    int before = obeyed_.load();
    Conn conn(port_);
    conn.Send(c.request + behind);
    RawResponse a = conn.ReadResponse();
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
    // Only the handler that answered 400 ran; nothing behind it did.
    EXPECT_EQ(obeyed_.load() - before, c.request.starts_with("GET /bad") ? 1 : 0) << c.name;
  }
}

// An absolute-form target names the host the request is for (RFC 9112,
// 3.2.2): that, not the Host field, is what the handler sees as the host.
TEST_F(FramingTest, AnAbsoluteTargetNamesTheHost) {
  struct Case {
    std::string target;
    std::string seen;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8/host", "127.0.0.1:8 /host"},
      {"HTTP://evil.example/host?x=1", "evil.example /host"},
      {"https://[::1]:9/host", "[::1]:9 /host"},
      {"/host", "127.0.0.1 /host"},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(conn.ReadResponse().body, c.seen) << c.target;
  }
}

// What the refusals above must not catch: the ordinary forms, white space
// around a value, every character a field name may hold.
TEST_F(FramingTest, OrdinaryFramingIsServed) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "echo:abc"},
      {"chunked in capitals",
       "POST /echo HTTP/1.1\r\nHost: x\r\ntransfer-encoding:  CHUNKED \r\n\r\n1\r\nz\r\n0\r\n\r\n", "echo:z"},
      {"a length, with a tab around it", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\t2\t\r\n\r\nhi", "echo:hi"},
      {"the same length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
       "echo:hi"},
      {"token characters in a name", "GET /page HTTP/1.1\r\nHost: x\r\nX-a_b.c!#$%&'*+^`|~9: v\r\n\r\n", "<p>page</p>"},
      {"an empty value", "GET /page HTTP/1.1\r\nHost: x\r\nX-Empty:\r\n\r\n", "<p>page</p>"},
      {"bare line feeds", "GET /page HTTP/1.1\nHost: x\nX-A: 1\n\n", "<p>page</p>"},
      {"chunks with extensions",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;n=\"v 1\"\r\nabc\r\n0;last\r\n\r\n",
       "echo:abc"},
      {"sizes in capitals, with leading zeros",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n00A\r\n0123456789\r\n1\r\n!\r\n000\r\n\r\n",
       "echo:0123456789!"},
  };
  for (const Case& c : cases) {
    Conn conn(port_);
    conn.Send(c.request);
    RawResponse a = conn.ReadResponse();
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

// Requests written in one go, as a client that pipelines sends them: each
// gets its answer, in the order sent, whatever kind of answer comes
// before it (a small page, an empty one, a large one, a stream, a body
// read or not).
TEST_F(FramingTest, PipelinedRequestsAreAnsweredInOrder) {
  auto get = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  {
    Conn conn(port_);
    conn.Send(get("/page") + get("/ping") + get("/page"));
    RawResponse a = conn.ReadResponse();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<p>page</p>");
    EXPECT_EQ(conn.ReadResponse().status, 204);
    RawResponse c = conn.ReadResponse();
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, "<p>page</p>");
  }
  {
    Conn conn(port_);
    conn.Send(
        get("/big") + get("/stream") + get("/ping") + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n" + get("/page"));
    EXPECT_EQ(conn.ReadResponse().body.size(), 200u << 10);
    EXPECT_EQ(conn.ReadResponse().body, "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(conn.ReadResponse().status, 204);
    EXPECT_EQ(conn.ReadResponse().body, "echo:abc");
    EXPECT_EQ(conn.ReadResponse().body, "echo:de");
    EXPECT_EQ(conn.ReadResponse().body, "<p>page</p>");
  }
  // Many small ones in one write, more than one read of the server takes.
  {
    Conn conn(port_);
    std::string all;
    for (int i = 0; i < 300; i++) all += i % 2 == 0 ? get("/ping") : get("/page");
    conn.Send(all);
    int answered = 0;
    bool closing = false;
    while (answered < 300 && !closing) {
      RawResponse a = conn.ReadResponse();
      ASSERT_EQ(a.status, answered % 2 == 0 ? 204 : 200) << answered;
      answered++;
      closing = a.header("Connection") == "close";
    }
    // The server may end a connection after so many requests: it says so
    // on the last answer it gives and obeys nothing after it.
    if (closing) {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
    EXPECT_EQ(obeyed_.load(), 9 + answered);
  }
}

// An answer after which the connection ends is the last one and says so,
// and nothing written behind it runs: the client knows to send the rest
// again.
TEST_F(FramingTest, PipelinedRequestsBehindAClosingAnswerAreNotObeyed) {
  const std::string behind = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
  struct Case {
    const char* name;
    std::string requests;
    std::vector<int> statuses;  // the answers, the last one closing
  };
  const Case cases[] = {
      {"a handler that closes",
       "GET /page HTTP/1.1\r\nHost: x\r\n\r\nGET /refused HTTP/1.1\r\nHost: x\r\n\r\n",
       {200, 401}},
      {"a GET with a body left unread", "GET /page HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", {200}},
      {"an HTTP/1.0 request", "GET /ping HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", {204}},
      {"a client that closes", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {204}},
      {"a broken chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {400}},
  };
  for (const Case& c : cases) {
    int before = obeyed_.load();
    Conn conn(port_);
    conn.Send(c.requests + behind);
    for (size_t i = 0; i < c.statuses.size(); i++) {
      RawResponse a = conn.ReadResponse();
      EXPECT_EQ(a.status, c.statuses[i]) << c.name;
      EXPECT_EQ(a.header("Connection"), i + 1 == c.statuses.size() ? "close" : "") << c.name << " " << i;
    }
    EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
    int ran = 0;
    for (int st : c.statuses) ran += st == 400 ? 0 : 1;
    EXPECT_EQ(obeyed_.load() - before, ran) << c.name;
  }
}

}  // namespace
}  // namespace httpserver
