// The module that holds everything of the server layer that touches
// cpp-httplib (see httpserver/engine.h). It is built as a shared module,
// carried inside the program and opened on first use, so the library and
// what it brings (TLS, compression) are loaded only by a program that
// serves.
#include <httplib.h>

#include <memory>
#include <thread>
#include <utility>

#include "httpserver/engine.h"

namespace httpserver::engine {
namespace {

// The library's server, with the one thing it lacks: serving on a socket
// that was opened before (the listening socket is a protected member).
class LibServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

// One thread per connection. Each thread holds the owner alive, so a
// connection that is still open (idle in keep-alive) when the server goes
// away never reaches freed memory.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}
  void enqueue(std::function<void()> fn) override {
    std::thread([owner = owner_, fn = std::move(fn)] { fn(); }).detach();
  }
  void shutdown() override {}

 private:
  std::shared_ptr<void> owner_;
};

class LibReader : public BodyReader {
 public:
  explicit LibReader(const httplib::ContentReader& reader) : reader_(reader) {}
  bool Read(const std::function<bool(const char*, size_t)>& on_data) override {
    return reader_([&](const char* data, size_t n) { return on_data(data, n); });
  }
  bool ReadMultipart(const std::function<bool(const std::string&, const std::string&, const std::string&)>& on_part,
                     const std::function<bool(const char*, size_t)>& on_data) override {
    return reader_([&](const httplib::MultipartFormData& f) { return on_part(f.name, f.filename, f.content_type); },
                   [&](const char* data, size_t n) { return on_data(data, n); });
  }

 private:
  const httplib::ContentReader& reader_;
};

class LibSink : public Sink {
 public:
  explicit LibSink(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(const char* data, size_t n) override { return sink_.write(data, n); }
  // DataSink::is_writable of this library version also sees a peer that
  // closed its end.
  bool Writable() override { return sink_.is_writable ? sink_.is_writable() : true; }

 private:
  httplib::DataSink& sink_;
};

Request fromLib(const httplib::Request& hreq) {
  Request req;
  req.method = hreq.method;
  req.target = hreq.target;
  for (const auto& [k, v] : hreq.headers) {
    // The library adds these of its own; they are no header of the request.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    req.headers.emplace_back(k, v);
  }
  req.body = hreq.body;
  req.remote_addr = hreq.remote_addr;
  req.remote_port = hreq.remote_port;
  req.local_addr = hreq.local_addr;
  req.local_port = hreq.local_port;
  req.multipart = hreq.is_multipart_form_data();
  return req;
}

void toLib(Response&& res, httplib::Response& hres) {
  hres.status = res.status;
  for (auto& [k, v] : res.headers) hres.headers.emplace(std::move(k), std::move(v));
  // The library reports the end of a provided answer to its releaser,
  // after the last byte was written.
  httplib::ContentProviderResourceReleaser released;
  if (res.released) released = std::move(res.released);
  switch (res.kind) {
    case Response::Body::kStream:
      hres.set_chunked_content_provider(
          res.content_type,
          [fn = std::move(res.stream)](size_t, httplib::DataSink& sink) {
            LibSink adapter(sink);
            fn(adapter);
            sink.done();
            return true;
          },
          released);
      return;
    case Response::Body::kProvided: {
      auto body = std::make_shared<const std::string>(std::move(res.body));
      hres.set_content_provider(
          body->size(), res.content_type,
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min(length, body->size() - offset));
          },
          released);
      return;
    }
    case Response::Body::kWhole:
      if (!res.content_type.empty()) hres.headers.emplace("Content-Type", std::move(res.content_type));
      hres.body = std::move(res.body);
      return;
  }
}

class LibEngine : public Engine {
 public:
  explicit LibEngine(const Options& o) {
    auto owner = o.owner;
    lib_.new_task_queue = [owner]() -> httplib::TaskQueue* { return new ThreadPerConnection(owner()); };
    auto handle = o.handle;
    auto dispatch = [handle](const httplib::Request& hreq, httplib::Response& hres) {
      Response res;
      handle(fromLib(hreq), res, nullptr);
      toLib(std::move(res), hres);
    };
    // Methods with a body read it through the library's content reader:
    // the library would otherwise hold every multipart part in memory, and
    // refuse form bodies over 8 KiB.
    auto dispatch_body = [handle](const httplib::Request& hreq, httplib::Response& hres,
                                  const httplib::ContentReader& body) {
      Response res;
      LibReader reader(body);
      handle(fromLib(hreq), res, &reader);
      toLib(std::move(res), hres);
    };
    const std::string any = "[\\s\\S]*";
    lib_.Get(any, dispatch);
    lib_.Post(any, dispatch_body);
    lib_.Put(any, dispatch_body);
    lib_.Patch(any, dispatch_body);
    lib_.Delete(any, dispatch_body);
    lib_.Options(any, dispatch);
    lib_.set_read_timeout(o.read_timeout);
    lib_.set_write_timeout(o.write_timeout);
    lib_.set_keep_alive_timeout(o.idle_timeout.count());
    lib_.set_keep_alive_max_count(100);
    lib_.set_payload_max_length(o.max_body_bytes);
    lib_.set_tcp_nodelay(true);
  }

  bool Listen(int fd) override {
    lib_.adopt(fd);
    return lib_.listen_after_bind();
  }
  bool Running() override { return lib_.is_running(); }
  void Stop() override { lib_.stop(); }

 private:
  LibServer lib_;
};

}  // namespace
}  // namespace httpserver::engine

extern "C" __attribute__((visibility("default"))) httpserver::engine::Engine* orvel_httpserver_new_engine(
    const httpserver::engine::Options& options) {
  return new httpserver::engine::LibEngine(options);
}
