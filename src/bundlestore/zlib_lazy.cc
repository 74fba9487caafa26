// zlib, opened when the first bundle is packed or checked rather than at
// program start: most commands (a folder run among them) never compress.
// The bundle code calls the functions of <zlib.h> as usual; the program
// links none of them from the library: the functions below, under the same
// names and with the header's own declarations, forward each call to the
// library opened by name on first use. A function the package starts to
// use goes into the list (the linker names any that is missing).
#include <zlib.h>

#include "bundlestore/internal.h"
#include "platform/shared_library.h"

namespace bundlestore {

namespace {

// The list is laid out by hand, as a table.
// clang-format off
#define ORVEL_ZLIB_FUNCTIONS(X) \
  X(deflate) X(deflateEnd) X(deflateInit2_) X(deflateSetHeader) X(inflate) X(inflateEnd) X(inflateGetHeader) \
  X(inflateInit2_) X(zError)
// clang-format on

struct ZlibApi {
#define X(name) decltype(&::name) name;
  ORVEL_ZLIB_FUNCTIONS(X)
#undef X
};

base::Status bindAll(const platform::SharedLibrary& lib, ZlibApi& api) {
#define X(name) ORVEL_TRY(lib.Bind(api.name, #name));
  ORVEL_ZLIB_FUNCTIONS(X)
#undef X
  return {};
}

platform::LazyTable<ZlibApi>& table() {
  static platform::LazyTable<ZlibApi> t(kZlibLibrary, "zlib", bindAll);
  return t;
}

// The table for one call. The packer and the header check ask loadZlib
// first.
const ZlibApi& zlib() { return table().Get(); }

}  // namespace

base::Status loadZlib() { return table().Load(); }

}  // namespace bundlestore

using bundlestore::zlib;

extern "C" {

int deflate(z_streamp strm, int flush) { return zlib().deflate(strm, flush); }
int deflateEnd(z_streamp strm) { return zlib().deflateEnd(strm); }
int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
  return zlib().deflateInit2_(strm, level, method, windowBits, memLevel, strategy, version, stream_size);
}
int deflateSetHeader(z_streamp strm, gz_headerp head) { return zlib().deflateSetHeader(strm, head); }
int inflate(z_streamp strm, int flush) { return zlib().inflate(strm, flush); }
int inflateEnd(z_streamp strm) { return zlib().inflateEnd(strm); }
int inflateGetHeader(z_streamp strm, gz_headerp head) { return zlib().inflateGetHeader(strm, head); }
int inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size) {
  return zlib().inflateInit2_(strm, windowBits, version, stream_size);
}
const char* zError(int err) { return zlib().zError(err); }

}  // extern "C"
