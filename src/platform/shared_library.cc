#include "platform/shared_library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace platform {

namespace {

// dlerror's text belongs to the calling thread and lives until that
// thread's next dl* call, so a call and its dlerror stay together without
// a lock. None is held across dlopen either: the constructors of the
// library being opened run inside it, and one that opens a library in
// turn (through a lazy table, say) would wait on it for ever.
std::string lastLoaderError(std::string_view fallback) {
  const char* text = ::dlerror();
  return text && *text ? std::string(text) : std::string(fallback);
}

}  // namespace

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& name) {
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return base::Fail(base::Error::New(lastLoaderError(name + ": cannot open shared object file")));
  return SharedLibrary(name, handle);
}

base::Result<SharedLibrary> SharedLibrary::OpenImage(const std::string& name, std::string_view image) {
  auto fail = [&](std::string_view cause) { return base::Fail(base::Errorf("{}: {}", name, cause)); };
  // The loader maps the library from an anonymous file that holds the
  // image.
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return fail(base::ErrnoText(errno));
  for (size_t done = 0; done < image.size();) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return fail(base::ErrnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  // The loader takes a path it has opened before for the library it
  // opened then: the descriptor stays open (as the library stays loaded),
  // so no later image can come to the same path.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::string error = lastLoaderError("cannot open shared object file");
    ::close(fd);
    return fail(error);
  }
  return SharedLibrary(name, handle);
}

base::Result<void*> SharedLibrary::Symbol(const char* name) const {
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

void DieLibraryUnloaded(const base::Error& failure) {
  std::fprintf(stderr, "%s\n", failure.message().c_str());
  std::abort();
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
