// Shared libraries opened by name while the program runs, for libraries
// that only a few commands need: a command that never uses one does not
// pay for loading it (nor everything it depends on) at start.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// One opened library. It is never closed: the functions taken from it
// (and any state the library keeps) stay valid for the life of the process.
class SharedLibrary {
 public:
  // Opens the library by its file name as the system loader finds it (a
  // soname such as "libcurl.so.4"), with every symbol bound at once. The
  // error is the loader's own text, which names the file and the reason.
  static base::Result<SharedLibrary> Open(const std::string& name);

  // Opens a library whose file is held in memory (a module carried inside
  // the executable, so that the program stays one file), under `name` for
  // its errors. The libraries it needs are found as for Open. Errors read
  // "<name>: <cause>".
  static base::Result<SharedLibrary> OpenImage(const std::string& name, std::string_view image);

  // The address of the function or object `name`. The error reads
  // "<library>: undefined symbol: <name>".
  base::Result<void*> Symbol(const char* name) const;

  // Looks up `name` and stores it in `slot`, typed as the slot is; for
  // filling a table of function pointers declared from the library's own
  // headers (decltype(&function)).
  template <typename F>
  base::Status Bind(F& slot, const char* name) const {
    auto sym = Symbol(name);
    if (!sym) return base::Fail(sym.error());
    slot = reinterpret_cast<F>(*sym);
    return {};
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  std::string name_;
  void* handle_ = nullptr;
};

// True when a library of this file name is mapped into the process now:
// for checking that start-up did not load what it does not need.
bool LibraryLoaded(std::string_view name);

}  // namespace platform
