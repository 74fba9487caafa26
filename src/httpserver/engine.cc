/*
 * Opens the embedded server module once per process and makes each engine through the entry point
 * bound from it, keeping the function or the error in statics for later calls.
 */
#include "httpserver/engine.h"

#include <embedded/HttpServerModule.h>

#include <mutex>

#include "platform/shared_library.h"

namespace httpserver::engine {

base::Result<std::unique_ptr<Engine>> New(const Options& options) {
  static std::once_flag once;
  static NewEngineFunc make = nullptr;
  static base::Error failure;
  // Callers that arrive meanwhile wait here, so `make` and `failure` are read below without a
  // lock.
  std::call_once(once, [] {
    auto fail = [](const base::Error& cause) {
      failure = base::Wrap(cause, "the HTTP server library could not be loaded");
    };
    auto lib = platform::SharedLibrary::OpenImage("orvel-httpserver", HttpServerModule);
    if (!lib) return fail(lib.error());
    if (auto st = lib->Bind(make, kNewEngineSymbol); !st) return fail(st.error());
  });
  if (failure) return base::Fail(failure);
  return std::unique_ptr<Engine>(make(options));
}

}  // namespace httpserver::engine
