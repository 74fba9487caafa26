#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "httpclient/libcurl_internal.h"
#include "httpclient/testserver.h"
#include "platform/shared_library.h"

namespace httpclient {
namespace {

TEST(Libcurl, AMissingLibraryOrFunctionIsAClearError) {
  auto missing = openCurl("libcurl-not-installed.so.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("libcurl could not be loaded: libcurl-not-installed.so.4"))
      << missing.error().message();

  // A library that lacks the functions is refused as a whole.
  auto wrong = openCurl("libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "libcurl could not be loaded: libc.so.6: undefined symbol: curl_global_init");
}

TEST(Libcurl, IsOpenedByTheFirstRequestNotByLinking) {
  // This program links nothing that needs libcurl; the URL parser and the
  // client open it themselves.
  EXPECT_TRUE(ParseURL("http://127.0.0.1:1/x"));
  EXPECT_TRUE(platform::LibraryLoaded(kCurlLibrary));
  auto a = Curl();
  auto b = Curl();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  testing::TestServer srv;
  srv->Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  srv.Start();
  Request req;
  req.url = srv.URL("/hi");
  auto r = Do(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello");
}

}  // namespace
}  // namespace httpclient
