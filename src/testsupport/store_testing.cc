/*
 * Runs the store script as a child process and talks to it over HTTP. The constructor returns only
 * after the child has printed its port, and the URLs used afterwards are built from that port.
 * Adding users and listing requests both go through Admin, so they share its ten-second limit and
 * its throw on a status other than 200.
 */
#include "testsupport/store_testing.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "httpclient/httpclient.h"

namespace testsupport {

TestStore::TestStore() {
  platform::ProcessSpec spec;
  spec.program = "python3";
  spec.args = {base::JoinPath(ORVEL_SOURCE_DIR, "tests/teststore/teststore.py")};
  spec.env = platform::CurrentEnviron();
  spec.pipe_stderr = false;
  auto p = platform::Process::Start(std::move(spec));
  if (!p) throw std::runtime_error(p.error().message());
  proc_ = std::move(*p);
  // The store prints its port on a line of its own once it listens.
  std::string line;
  // One read may bring only part of the line, such as "41" and then "873\n", so the pieces are
  // joined until the newline arrives. The 20000 ms limit holds for each wait, not for the whole
  // start.
  while (line.find('\n') == std::string::npos) {
    pollfd pfd{proc_->stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) throw std::runtime_error("test store did not start");
    char buf[64];
    ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("test store exited before printing its port");
    line.append(buf, static_cast<size_t>(n));
  }
  // stoi stops at the newline: "41873\n" gives 41873.
  port_ = std::stoi(line);
}

TestStore::~TestStore() {
  proc_->Kill();
  (void)proc_->Wait();
}

qel::Client TestStore::client(std::string token) const {
  qel::Client c;
  c.BaseURL = URL();
  c.Token = std::move(token);
  return c;
}

base::Json TestStore::Admin(std::string_view path, const base::Json& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = URL() + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout = std::chrono::seconds(10);
  auto resp = httpclient::Do(base::Context::Background(), req);
  if (!resp) throw std::runtime_error(resp.error().message());
  if (resp->status != 200) throw std::runtime_error("admin " + std::string(path) + ": " + resp->body);
  auto doc = base::Parse(resp->body);
  if (!doc) throw std::runtime_error(doc.error().message());
  return *doc;
}

// The user id is derived from the login: "alice" becomes "u-alice".
void TestStore::AddUser(const std::string& token, const std::string& email, const std::string& login) {
  Admin("/_admin/user", {{"token", token}, {"user", {{"user_id", "u-" + login}, {"email", email}, {"login", login}}}});
}

std::vector<base::Json> TestStore::Requests() {
  auto all = Admin("/_admin/requests");
  return std::vector<base::Json>(all.begin(), all.end());
}

// Fetches the full list on each call and filters it here, keeping the order of Requests.
std::vector<base::Json> TestStore::RequestsTo(std::string_view prefix) {
  std::vector<base::Json> out;
  for (auto& r : Requests()) {
    if (base::HasPrefix(r["target"].get<std::string>(), prefix)) out.push_back(r);
  }
  return out;
}

}  // namespace testsupport
