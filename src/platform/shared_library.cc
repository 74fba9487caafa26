#include "platform/shared_library.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>

#include "base/files.h"

namespace platform {

namespace {

// dlerror's text belongs to the thread and lives until the next dl* call
// of that thread; the lock keeps a call and its dlerror together.
std::mutex& loaderMutex() {
  static std::mutex mu;
  return mu;
}

std::string lastLoaderError(std::string_view fallback) {
  const char* text = ::dlerror();
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  std::lock_guard lock(loaderMutex());
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Error::New(lastLoaderError(name + ": cannot open shared object file")));
  return SharedLibrary(name, handle);
}

base::Result<void*> SharedLibrary::Symbol(const char* name) const {
  std::lock_guard lock(loaderMutex());
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  // A symbol may legitimately be null only for data; every caller here
  // asks for functions, so null is a failure either way.
  if (!sym) {
    (void)::dlerror();
    return base::Fail(base::Errorf("{}: undefined symbol: {}", name_, name));
  }
  return sym;
}

bool LibraryLoaded(std::string_view name) {
  struct Search {
    std::string_view name;
    bool found = false;
  } search{name};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name && base::BaseName(info->dlpi_name) == s->name) {
          s->found = true;
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

}  // namespace platform
