// Shared libraries opened by name while the program runs, for libraries
// that only a few commands need: a command that never uses one does not
// pay for loading it (nor everything it depends on) at start.
#pragma once

#include <mutex>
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

// Writes the failure on standard error and ends the program.
[[noreturn]] void DieLibraryUnloaded(const base::Error& failure);

// The functions of a library that the program is linked without: forwarding
// functions under the library's own names call through the table, which is
// filled when it is first asked for. `bind` fills every slot of the table
// from the opened library. Load's failure reads "<what> could not be
// loaded: <the loader's reason>", every time.
template <typename Table>
class LazyTable {
 public:
  using BindFunc = base::Status (*)(const SharedLibrary&, Table&);
  LazyTable(const char* file, const char* what, BindFunc bind) : file_(file), what_(what), bind_(bind) {}

  // Opens the library and fills the table, once, by whichever thread comes
  // first. For the callers that can report an error, before any call.
  base::Status Load() {
    std::call_once(once_, [this] { fill(); });
    if (failure_) return base::Fail(failure_);
    return {};
  }
  // The table, for a forwarding function, which cannot return an error:
  // without the library the program ends with the reason on standard error.
  const Table& Get() {
    if (!Load()) DieLibraryUnloaded(failure_);
    return table_;
  }

 private:
  void fill() {
    auto lib = SharedLibrary::Open(file_);
    base::Status st = lib ? bind_(*lib, table_) : base::Fail(lib.error());
    if (!st) failure_ = base::Wrap(st.error(), "{} could not be loaded", what_);
  }
  const char* file_;
  const char* what_;
  BindFunc bind_;
  std::once_flag once_;
  Table table_{};
  base::Error failure_;
};

// True when a library of this file name is mapped into the process now:
// for checking that start-up did not load what it does not need.
bool LibraryLoaded(std::string_view name);

}  // namespace platform
