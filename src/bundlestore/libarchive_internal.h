// libarchive, opened when the first bundle is unpacked rather than at
// program start: most commands never read an archive, and the library
// brings its own chain (XML, ICU, several compressors). Only the unpacker
// calls it, always through the table below; the types and constants still
// come from <archive.h>.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/error.h"

namespace bundlestore {

// The library file the table is filled from.
inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

// The libarchive functions the unpacker uses, each typed from libarchive's
// own declaration. Named as the function without its "archive_" prefix.
struct ArchiveApi {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_empty) read_support_format_empty;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_filter_count) filter_count;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_sparse_count) entry_sparse_count;
};

// The table for kArchiveLibrary, opened once, by whichever thread comes
// first. When the library cannot be opened or lacks a function, every call
// gives the same error: "libarchive could not be loaded: <the loader's
// reason>".
base::Result<const ArchiveApi*> Archive();

// Fills a table from the library file `name` (Archive's work, split out
// for tests).
base::Result<ArchiveApi> openArchive(const std::string& name);

}  // namespace bundlestore
