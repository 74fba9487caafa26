// The bundle reader: bundles as they are written go through the zlib-only
// reader (plain_reader.cc); everything else through libarchive restricted
// to gzip and tar, with every property of a bundle checked here rather
// than trusted to the library.
//
// libarchive accepts much that a bundle must not hold: hard links arrive
// as regular entries with a link target, sparse entries expand to their
// declared size, names pass through as written (a pax header can replace
// them), and plain or twice-compressed tar is opened as well. Content is
// read through a byte allowance so an entry that declares or holds more
// than the bundle limit is never inflated past it.

#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"
#include "bundlestore/libarchive_internal.h"

namespace bundlestore {

namespace {

struct ArchiveFree {
  const ArchiveApi* api;
  void operator()(archive* a) const { api->read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Names stored through pax headers are UTF-8 and libarchive converts them
// to the current locale's character set; under the C locale a non-ASCII
// name would fail that conversion. The reader therefore runs under a
// UTF-8 locale on the calling thread only, restored on every way out.
class Utf8Locale {
 public:
  Utf8Locale() {
    loc_ = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc_ != static_cast<locale_t>(0)) prev_ = uselocale(loc_);
  }
  ~Utf8Locale() {
    if (loc_ != static_cast<locale_t>(0)) {
      uselocale(prev_);
      freelocale(loc_);
    }
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t prev_ = static_cast<locale_t>(0);
};

base::Error archiveError(const ArchiveApi& api, archive* a) {
  const char* msg = api.error_string(a);
  return base::Error::New(msg && *msg ? msg : "unknown archive error");
}

// A regular file and nothing else: libarchive reports hard links and
// sparse files as regular files too.
bool regularFile(const ArchiveApi& api, archive_entry* e) {
  return api.entry_filetype(e) == AE_IFREG && api.entry_hardlink(e) == nullptr && api.entry_symlink(e) == nullptr &&
         api.entry_sparse_count(e) == 0;
}

// Opens the data as a gzip stream as far as the end of its header: the
// magic, the method, the flags and the optional fields must be complete
// and well formed. The compressed data itself is left to the reader.
base::Status checkGzipHeader(std::string_view data) {
  ORVEL_TRY(loadZlib());
  z_stream zs{};
  if (int rc = inflateInit2(&zs, 15 + 16); rc != Z_OK) {  // gzip wrapper only
    return base::Fail(base::Errorf("zlib: {}", zError(rc)));
  }
  gz_header head{};
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), std::numeric_limits<uInt>::max()));
  unsigned char out[1];
  zs.next_out = out;
  zs.avail_out = sizeof out;
  // Z_BLOCK returns at the first block boundary, at the latest just after
  // the header.
  int rc = inflate(&zs, Z_BLOCK);
  inflateEnd(&zs);
  if (head.done == 1) return {};
  if (rc == Z_DATA_ERROR) return base::Fail(base::Errorf("gzip: invalid header"));
  return base::Fail(base::Errorf("gzip: truncated header"));
}

}  // namespace

base::Result<Files> UnpackFiles(std::string_view bundle) {
  // Bundles as they are written need only zlib; libarchive reads (and
  // refuses) everything else.
  if (auto plain = readPlainBundle(bundle)) return std::move(*plain);
  return unpackArchive(bundle);
}

base::Result<Files> unpackArchive(std::string_view bundle) {
  if (auto st = checkGzipHeader(bundle); !st) {
    return base::Fail(base::Wrap(st.error(), "bundlestore: open gzip"));
  }

  auto loaded = Archive();
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "bundlestore: open gzip"));
  const ArchiveApi& api = **loaded;
  Utf8Locale utf8;
  ArchivePtr a(api.read_new(), ArchiveFree{&api});
  if (!a) return base::Fail(base::Errorf("bundlestore: open gzip: out of memory"));
  api.read_support_filter_gzip(a.get());
  api.read_support_format_tar(a.get());
  // A gzip stream with nothing inside is an archive without entries.
  api.read_support_format_empty(a.get());

  // Opening also recognises the format of the first header, so with a
  // sound gzip header a failure here is the tar archive's.
  if (api.read_open_memory(a.get(), bundle.data(), bundle.size()) != ARCHIVE_OK) {
    auto cause = archiveError(api, a.get());
    return base::Fail(base::Wrap(cause, "bundlestore: read tar"));
  }
  // The filter chain is chosen on open: exactly one gzip layer over the
  // raw bytes. Without it the data is not gzip at all (plain tar
  // included); with more, the gzip stream holds another compressed stream
  // where the tar archive should be.
  int filters = api.filter_count(a.get());
  if (filters < 2 || api.filter_code(a.get(), filters - 2) != ARCHIVE_FILTER_GZIP) {
    auto cause = base::Errorf("not a gzip stream");
    return base::Fail(base::Wrap(cause, "bundlestore: open gzip"));
  }
  if (filters > 2) {
    auto cause = base::Errorf("invalid tar header: the gzip stream holds another compressed stream");
    return base::Fail(base::Wrap(cause, "bundlestore: read tar"));
  }

  Files files;
  int64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = api.read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning means libarchive could only partly make sense of a header
    // (a name it could not convert, a malformed pax record): refused.
    if (rc != ARCHIVE_OK) {
      auto cause = archiveError(api, a.get());
      return base::Fail(base::Wrap(cause, "bundlestore: read tar"));
    }
    const char* path = api.entry_pathname(entry);
    std::string name = path ? path : "";
    if (!regularFile(api, entry)) {
      return base::Fail(base::Errorf("bundlestore: archive entry {} is not a regular file", base::Quote(name)));
    }
    if (!safeArchiveName(name)) {
      return base::Fail(base::Errorf("bundlestore: archive entry {} is not a safe filename", base::Quote(name)));
    }
    if (files.contains(name)) {
      return base::Fail(base::Errorf("bundlestore: archive has duplicate entry {}", base::Quote(name)));
    }
    if (files.size() >= static_cast<size_t>(MaxFiles)) {
      return base::Fail(base::Errorf("bundlestore: archive has more than {} files", MaxFiles));
    }

    // Read at most one byte beyond what the bundle may still hold,
    // whatever size the header declares. Blocks must follow each other
    // from offset 0: a gap is a hole of a sparse entry, whatever libarchive
    // reported about the entry's sparse map.
    const int64_t limit = MaxUncompressedBytes + 1 - total;
    std::string content;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int drc = api.read_data_block(a.get(), &block, &size, &offset);
      if (drc == ARCHIVE_EOF) break;
      if (drc != ARCHIVE_OK) {
        auto cause = archiveError(api, a.get());
        return base::Fail(base::Wrap(cause, "bundlestore: read entry {}", base::Quote(name)));
      }
      if (offset != static_cast<la_int64_t>(content.size())) {
        return base::Fail(base::Errorf("bundlestore: archive entry {} is not a regular file", base::Quote(name)));
      }
      size_t room = static_cast<size_t>(limit - static_cast<int64_t>(content.size()));
      content.append(static_cast<const char*>(block), std::min(size, room));
      if (static_cast<int64_t>(content.size()) >= limit) break;
    }
    total += static_cast<int64_t>(content.size());
    if (total > MaxUncompressedBytes) {
      return base::Fail(base::Errorf("bundlestore: archive exceeds {} uncompressed bytes", MaxUncompressedBytes));
    }
    files.emplace(std::move(name), std::move(content));
  }
  if (files.empty()) return base::Fail(base::Errorf("bundlestore: archive contained no files"));
  return files;
}

}  // namespace bundlestore
