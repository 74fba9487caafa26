// Multipart bodies streamed to disk within their limits, over real HTTP.
#include "httpserver/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "httpserver/testclient.h"

namespace httpserver {
namespace {

// An empty filename makes the part a plain value, because body() then leaves out both the filename
// parameter and the part's Content-Type.
struct Part {
  std::string name, filename, content;
};

// Joins the parts with CRLF line ends and closes with "--BOUND--". Names and filenames go into the
// quoted header as they are, so a test must not put a quote or a line break in them. The part
// {"v", "", "ok"} becomes the delimiter line, a Content-Disposition line with name="v", a blank
// line and "ok".
std::string body(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--BOUND\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--BOUND--\r\n";
}

// The boundary here must stay the same word that body() writes after its dashes, or no part would
// be found.
const std::string kType = "Content-Type: multipart/form-data; boundary=BOUND";

// Serves a handler that parses with `limits` and reports what it saw: the
// values, each file's field, name, size, mode and content, and whether the
// temporary files are gone once the form is.
struct Fixture {
  // Port 0 lets the system pick a free port. It is read before the listener is moved into the
  // server, and the handler holds its own copy of the limits because it runs after the constructor
  // has returned.
  explicit Fixture(MultipartLimits limits) {
    auto l = Listener::Listen("127.0.0.1:0");
    port = (*l)->port();
    srv = std::make_unique<Server>([this, limits](ResponseWriter& w, Request& r) {
      std::string out;
      // Declared outside the inner block so that the paths outlive the form: the form is destroyed
      // at the end of that block, and the access() checks after it look for what its destructor
      // left behind.
      std::vector<std::string> paths;
      {
        auto form = ParseMultipartForm(r, limits);
        if (!form) {
          // Every parse error is answered with 413, whatever its cause, so the tests tell errors
          // apart by the message in the body.
          w.WriteHeader(413);
          w.Write(form.error().message());
          return;
        }
        out += "values=" + (*form)->values.Encode() + "\n";
        for (const auto& f : (*form)->files) {
          struct stat st {};
          ::stat(f.path.c_str(), &st);
          auto data = base::ReadFile(f.path);
          // The mode is printed in decimal, so 0600 shows up as 384 (6 * 64). A file that cannot
          // be read shows "?" for its content.
          out += f.field + ":" + f.filename + ":" + std::to_string(f.size) + ":" + std::to_string(st.st_mode & 0777) +
                 ":" + (data ? *data : "?") + ":" + (f.path.find("/qel-upload-") != std::string::npos ? "named" : "") +
                 "\n";
          paths.push_back(f.path);
        }
      }
      for (const auto& p : paths) {
        if (::access(p.c_str(), F_OK) == 0) out += "left " + p + "\n";
      }
      w.Write(out);
    });
    srv->Start(std::move(*l));
  }
  int port = 0;
  std::unique_ptr<Server> srv;
};

TEST(Multipart, ValuesInMemoryFilesOnDisk) {
  Fixture f({1024, 1024});
  auto r = testing::Fetch(f.port, "POST", "/", {kType},
                          body({{"a", "", "1"}, {"file_x", "n.txt", "hello"}, {"a", "", "2"}, {"empty", "", ""}}));
  EXPECT_EQ(r.status, 200) << r.body;
  // Both values of "a" survive in the order sent, and a part with no content still counts as a
  // value. The 5 is the length of "hello".
  EXPECT_EQ(r.body, "values=a=1&a=2&empty=\nfile_x:n.txt:5:384:hello:named\n");
}

TEST(Multipart, LimitsRefuseAndLeaveNoFiles) {
  struct Case {
    const char* name;
    MultipartLimits limits;
    std::vector<Part> parts;
    int status;
    std::string want;
  };
  // One such value fits into the 1000 bytes of the third case, but two make 1200 before their
  // names are counted.
  std::string k(600, 'k');
  std::vector<Case> cases = {
      {"files at the cap", {1024, 10}, {{"f", "a", "12345"}, {"g", "b", "12345"}}, 200, ""},
      {"files over the cap",
       {1024, 10},
       {{"f", "a", "12345"}, {"g", "b", "123456"}},
       413,
       "multipart: files too large"},
      {"values over memory",
       {1000, 1024},
       {{"f", "a", "x"}, {"v", "", k}, {"w", "", k}},
       413,
       "multipart: message too large"},
  };
  for (const auto& c : cases) {
    Fixture f(c.limits);
    auto r = testing::Fetch(f.port, "POST", "/", {kType}, body(c.parts));
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    // A case that succeeds is checked by its status and the absence of "left "; its empty want is
    // not compared. The first two cases stand on either side of the cap: 5 + 5 bytes equal 10, 5 +
    // 6 exceed it.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
    EXPECT_EQ(r.body.find("left "), std::string::npos) << c.name;
  }
}

TEST(Multipart, MalformedBodyIsAnError) {
  Fixture f({1024, 1024});
  // The body stops inside the first part's headers, with neither a blank line nor a closing
  // delimiter.
  auto r = testing::Fetch(f.port, "POST", "/", {kType}, "--BOUND\r\nno header end");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "multipart: malformed body or body too long");
  auto plain = testing::Fetch(f.port, "POST", "/", {"Content-Type: text/plain"}, "x");
  EXPECT_EQ(plain.body, "request is not multipart/form-data");
}

// A refused body is still read to its end: the next request on the same
// connection is understood.
TEST(Multipart, RefusedBodyKeepsTheConnectionInStep) {
  Fixture f({1024, 4});
  testing::Conn c(f.port);
  c.SendRequest("POST", "/", {kType}, body({{"f", "a", std::string(100000, 'z')}}));
  auto first = c.ReadResponse(false);
  EXPECT_EQ(first.status, 413);
  // Had bytes of the 100000-byte file stayed unread on the connection, the server would take them
  // for the start of this request.
  c.SendRequest("POST", "/", {kType}, body({{"v", "", "ok"}}));
  auto second = c.ReadResponse(false);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "values=v=ok\n");
}

// A handler that does not read a multipart body leaves the connection
// usable, and a form body over 8 KiB reaches the handler whole.
TEST(Multipart, UnreadBodyAndLongFormBody) {
  auto l = Listener::Listen("127.0.0.1:0");
  int port = (*l)->port();
  Server srv([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
  srv.Start(std::move(*l));
  testing::Conn c(port);
  c.SendRequest("POST", "/", {kType}, body({{"f", "a", std::string(50000, 'z')}}));
  // The handler sees an empty r.body for the multipart request: its content is not loaded there
  // unasked.
  EXPECT_EQ(c.ReadResponse(false).body, "0");
  std::string form = "prompt=" + std::string(20000, 'p');
  c.SendRequest("POST", "/", {"Content-Type: application/x-www-form-urlencoded"}, form);
  auto r = c.ReadResponse(false);
  EXPECT_EQ(r.status, 200);
  // The size is 7 bytes of "prompt=" and 20000 of value, 20007 in all.
  EXPECT_EQ(r.body, std::to_string(form.size()));
}

}  // namespace
}  // namespace httpserver
