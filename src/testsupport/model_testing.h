// Test helper: a local model server on 127.0.0.1 that speaks the
// OpenAI-compatible API as each test scripts it: plain and streamed
// (server-sent event) replies, errors, raw bytes, a reply that never comes
// and a stream that never ends. It keeps every request it received, with
// multipart bodies taken apart by the HTTP library's own parser (not the
// client's code). Included by tests only.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace httplib {
class Server;
}

namespace testsupport {

// One request as the server received it.
struct ModelRequest {
  struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
  };
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty for a multipart body
  std::vector<Part> parts;                     // a multipart body's parts in name order

  // The header's value, or "" when it was not sent.
  std::string header(const std::string& lower_name) const;
  // The body parsed as JSON (throws when it is not).
  base::Json json() const;
  // The part of that name, or nullptr.
  const Part* part(std::string_view name) const;
};

// One scripted reply.
struct ModelReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whole, unless `chunks` is given.
  std::string body;
  // Sent one at a time as a chunked body; before chunk i (from 1), `gate`
  // is called with i and may wait (bounded) for the client.
  std::vector<std::string> chunks;
  std::function<void(size_t)> gate;
  // Waits, without answering, until the server is stopped.
  bool hang_before_headers = false;
  // Keeps the body open after the chunks until the server is stopped.
  bool hang_after_chunks = false;

  static ModelReply JSON(const base::Json& v, int status = 200);
  // A server-sent event stream of these data payloads, each "data: ...\n\n"
  // in a chunk of its own; [DONE] is added when `done`.
  static ModelReply Events(const std::vector<base::Json>& payloads, bool done = true);
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:PORT/v1", the base address the client is given.
  std::string BaseURL() const;
  int port() const { return port_; }

  // Queues a reply for POSTs to `path` below the base (e.g.
  // "/chat/completions"); replies are served in order. With nothing queued
  // the answer is 500 "nothing scripted".
  void Push(const std::string& path, ModelReply reply);
  // Answers every POST to `path` with `respond`, after the queue is empty.
  void Respond(const std::string& path, std::function<ModelReply(const ModelRequest&)> respond);

  // Every request received so far, oldest first.
  std::vector<ModelRequest> Requests() const;
  // Waits (at most `seconds`) until `n` requests have arrived.
  bool WaitForRequests(size_t n, int seconds = 30) const;

 private:
  void serve(const ModelRequest& req, const std::string& path, void* res);
  // Sleeps until stopping (at most a minute); true when stopped.
  bool waitForStop() const;

  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<ModelRequest> requests_;
  std::map<std::string, std::deque<ModelReply>> queued_;
  std::map<std::string, std::function<ModelReply(const ModelRequest&)>> responders_;
};

}  // namespace testsupport
