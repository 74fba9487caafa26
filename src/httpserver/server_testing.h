// A fixture for the server's tests that route: the test's router served on
// a port of 127.0.0.1 of its own. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "httpserver/httpserver.h"
#include "httpserver/router.h"

namespace httpserver::testing {

class RoutedServerTest : public ::testing::Test {
 protected:
  // Serves router_ (its routes set first) with `opts`.
  void start(ServerOptions opts = {}) {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = (*l)->port();
    server_ = std::make_unique<Server>(router_.AsHandler(), opts);
    server_->Start(std::move(*l));
  }
  void TearDown() override { server_.reset(); }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace httpserver::testing
