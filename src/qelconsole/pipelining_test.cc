// The console's pages written back to back on one connection, as a
// client that pipelines sends them: every one is answered, in order.
#include <gtest/gtest.h>

#include <string>

#include "httpserver/testclient.h"
#include "qelconsole/console_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

TEST(Pipelining, PagesWrittenInOneGoAreAnsweredInOrder) {
  testsupport::TempHome home;
  ServedConsole c;
  auto get = [&](std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + c.host() + "\r\n\r\n";
  };
  httpserver::testing::Conn conn(c.port);
  conn.Send(get("/vault") + get("/ping") + get("/library") + get("/static/console.css") + get("/nowhere"));
  auto vault = conn.ReadResponse();
  EXPECT_EQ(vault.status, 200);
  EXPECT_NE(vault.body.find("<title>"), std::string::npos);
  EXPECT_EQ(conn.ReadResponse().status, 204);
  auto library = conn.ReadResponse();
  EXPECT_EQ(library.status, 200);
  EXPECT_NE(library.body.find("<title>"), std::string::npos);
  EXPECT_EQ(conn.ReadResponse().status, 200);
  EXPECT_EQ(conn.ReadResponse().status, 404);
  // The connection is still open for more.
  conn.Send(get("/ping"));
  EXPECT_EQ(conn.ReadResponse().status, 204);
}

}  // namespace
}  // namespace qelconsole
