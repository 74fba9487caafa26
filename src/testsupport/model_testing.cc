/*
 * Runs an HTTP server on its own thread and answers each POST below /v1 from what the test
 * scripted. The handler copies the request into a plain record, and `serve` logs it, picks a reply
 * (queued first, then a responder, then a 500) and sends it whole or in chunks. One mutex guards
 * the log, the scripts and the stop flag, and one condition variable wakes both tests waiting for
 * requests and handlers waiting for the stop. Replies may be scripted while the server runs.
 */
#include "testsupport/model_testing.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>

#include "base/text.h"

namespace testsupport {

std::string ModelRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

base::Json ModelRequest::json() const { return base::Json::parse(body); }

const ModelRequest::Part* ModelRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

ModelReply ModelReply::JSON(const base::Json& v, int status) {
  ModelReply r;
  r.status = status;
  r.body = v.dump();
  return r;
}

ModelReply ModelReply::Events(const std::vector<base::Json>& payloads, bool done) {
  ModelReply r;
  r.content_type = "text/event-stream";
  // The blank line made by the two newlines is what ends an event for the client.
  for (const auto& p : payloads) r.chunks.push_back("data: " + p.dump() + "\n\n");
  if (done) r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

FakeModelServer::FakeModelServer() : svr_(std::make_unique<httplib::Server>()) {
  svr_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle kept-alive connection is given up after one second, so it does not hold a worker for
  // long at shutdown.
  svr_->set_keep_alive_timeout(1);
  svr_->set_payload_max_length(256u << 20);
  svr_->Post("/v1/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    ModelRequest r;
    r.method = req.method;
    r.path = req.path;
    // Lookups through `header` need the lower-case name; of a header sent twice, the last one
    // copied stays.
    for (const auto& [k, v] : req.headers) r.headers[base::AsciiLower(k)] = v;
    if (req.is_multipart_form_data()) {
      for (const auto& [name, f] : req.files) r.parts.push_back({f.name, f.filename, f.content_type, f.content});
    } else {
      r.body = req.body;
    }
    // The scripts are keyed by the part after /v1: a POST to /v1/chat/completions is looked up as
    // /chat/completions, while `r.path` keeps the full path.
    serve(r, "/" + std::string(req.matches[1]), &res);
  });
  // Binding comes before the thread starts, so the port chosen by the system is known when the
  // constructor returns.
  port_ = svr_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a handler between its check and its sleep cannot miss the
    // wake-up. Hanging handlers must be released before the join, since the listening thread ends
    // only after its workers do.
    stopping_ = true;
  }
  cv_.notify_all();
  svr_->stop();
  thread_.join();
}

std::string FakeModelServer::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeModelServer::Push(const std::string& path, ModelReply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

void FakeModelServer::Respond(const std::string& path, std::function<ModelReply(const ModelRequest&)> respond) {
  std::lock_guard lock(mu_);
  responders_[path] = std::move(respond);
}

std::vector<ModelRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeModelServer::WaitForRequests(size_t n, int seconds) const {
  std::unique_lock lock(mu_);
  // The count runs from the server's start, not from this call, so requests that came earlier
  // satisfy it at once.
  return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= n; });
}

bool FakeModelServer::waitForStop() const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return stopping_; });
}

void FakeModelServer::serve(const ModelRequest& req, const std::string& path, void* res_ptr) {
  auto& res = *static_cast<httplib::Response*>(res_ptr);
  ModelReply reply;
  {
    // The request is counted and its reply taken in one step, so that
    // replies go to requests in the order they are counted: a test that
    // waits for a request and then queues the next reply cannot have that
    // reply taken by the request it waited for.
    std::unique_lock lock(mu_);
    requests_.push_back(req);
    // Wakes all waiters, because hanging handlers sleep on the same variable and a single wake-up
    // could go to one of them.
    cv_.notify_all();
    auto q = queued_.find(path);
    if (q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto r = responders_.find(path); r != responders_.end()) {
      // Copied so that it can run with the lock released: the responder may then call Push or
      // Requests without a deadlock, and a concurrent Respond cannot replace it while it runs.
      auto respond = r->second;
      lock.unlock();
      reply = respond(req);
    } else {
      reply.status = 500;
      reply.content_type = "text/plain";
      reply.body = "nothing scripted for " + path;
    }
  }
  if (reply.hang_before_headers) {
    waitForStop();
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.chunks.empty() && !reply.hang_after_chunks) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  // The provider runs after this function has returned, so the reply is moved to shared ownership
  // that the callback holds.
  auto shared = std::make_shared<ModelReply>(std::move(reply));
  // One call sends the whole stream, so the offset is not needed.
  res.set_chunked_content_provider(shared->content_type, [this, shared](size_t, httplib::DataSink& sink) {
    for (size_t i = 0; i < shared->chunks.size(); ++i) {
      if (i > 0 && shared->gate) shared->gate(i);
      const std::string& c = shared->chunks[i];
      // A failed write means that the client is gone; returning false drops the rest of the
      // stream.
      if (!sink.write(c.data(), c.size())) return false;
    }
    if (shared->hang_after_chunks) waitForStop();
    sink.done();
    return true;
  });
}

}  // namespace testsupport
