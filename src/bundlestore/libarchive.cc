/*
 * Loads libarchive at run time and hands out one shared table of its functions. Archive runs
 * openArchive once and keeps either the table or the error in statics, so later calls return the
 * same outcome. Callers get a pointer to the static table, which is not changed after that.
 */
#include <mutex>

#include "bundlestore/libarchive_internal.h"
#include "platform/shared_library.h"

namespace bundlestore {

base::Result<ArchiveApi> openArchive(const std::string& name) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap(cause, "libarchive could not be loaded")); };
  auto lib = platform::SharedLibrary::Open(name);
  if (!lib) return fail(lib.error());
  ArchiveApi a{};
  // The braces run each Bind in order before the loop looks at a result; the first failure listed
  // is the one returned.
  for (auto st : {
           lib->Bind(a.read_new, "archive_read_new"),
           lib->Bind(a.read_free, "archive_read_free"),
           lib->Bind(a.read_support_filter_gzip, "archive_read_support_filter_gzip"),
           lib->Bind(a.read_support_format_tar, "archive_read_support_format_tar"),
           lib->Bind(a.read_support_format_empty, "archive_read_support_format_empty"),
           lib->Bind(a.read_open_memory, "archive_read_open_memory"),
           lib->Bind(a.filter_count, "archive_filter_count"),
           lib->Bind(a.filter_code, "archive_filter_code"),
           lib->Bind(a.read_next_header, "archive_read_next_header"),
           lib->Bind(a.read_data_block, "archive_read_data_block"),
           lib->Bind(a.error_string, "archive_error_string"),
           lib->Bind(a.entry_pathname, "archive_entry_pathname"),
           lib->Bind(a.entry_filetype, "archive_entry_filetype"),
           lib->Bind(a.entry_hardlink, "archive_entry_hardlink"),
           lib->Bind(a.entry_symlink, "archive_entry_symlink"),
           lib->Bind(a.entry_sparse_count, "archive_entry_sparse_count"),
       }) {
    if (!st) return fail(st.error());
  }
  return a;
}

base::Result<const ArchiveApi*> Archive() {
  static std::once_flag once;
  static ArchiveApi table;
  static base::Error failure;
  // A failure is stored, not thrown, so call_once counts the run as done and a failed load is not
  // tried again. Concurrent first callers wait here until the statics are set.
  std::call_once(once, [] {
    auto opened = openArchive(kArchiveLibrary);
    if (opened) {
      table = *opened;
    } else {
      failure = opened.error();
    }
  });
  if (failure) return base::Fail(failure);
  return &table;
}

}  // namespace bundlestore
