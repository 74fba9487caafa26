/*
 * Loads libcurl at run time and hands out its functions as a table of pointers. openCurl opens a
 * library file and binds the names one by one; Curl does that once for the process, runs libcurl's
 * global initialisation through the fresh table and keeps either the table or the error for later
 * callers.
 */
#include <mutex>

#include "httpclient/libcurl_internal.h"
#include "platform/shared_library.h"

namespace httpclient {

base::Result<CurlApi> openCurl(const std::string& name) {
  auto fail = [](const base::Error& cause) { return base::Fail(base::Wrap(cause, "libcurl could not be loaded")); };
  auto lib = platform::SharedLibrary::Open(name);
  if (!lib) return fail(lib.error());
  CurlApi c{};
  // The whole list is built before the loop starts, so each name is looked up even after a miss.
  // The loop then reports the first failure in list order: a library with none of them fails on
  // curl_global_init.
  for (auto st : {
           lib->Bind(c.global_init, "curl_global_init"),
           lib->Bind(c.easy_init, "curl_easy_init"),
           lib->Bind(c.easy_cleanup, "curl_easy_cleanup"),
           lib->Bind(c.easy_reset, "curl_easy_reset"),
           lib->Bind(c.easy_setopt, "curl_easy_setopt"),
           lib->Bind(c.easy_getinfo, "curl_easy_getinfo"),
           lib->Bind(c.easy_strerror, "curl_easy_strerror"),
           lib->Bind(c.free, "curl_free"),
           lib->Bind(c.mime_init, "curl_mime_init"),
           lib->Bind(c.mime_addpart, "curl_mime_addpart"),
           lib->Bind(c.mime_name, "curl_mime_name"),
           lib->Bind(c.mime_data, "curl_mime_data"),
           lib->Bind(c.mime_filename, "curl_mime_filename"),
           lib->Bind(c.mime_type, "curl_mime_type"),
           lib->Bind(c.mime_free, "curl_mime_free"),
           lib->Bind(c.slist_append, "curl_slist_append"),
           lib->Bind(c.slist_free_all, "curl_slist_free_all"),
           lib->Bind(c.multi_init, "curl_multi_init"),
           lib->Bind(c.multi_add_handle, "curl_multi_add_handle"),
           lib->Bind(c.multi_remove_handle, "curl_multi_remove_handle"),
           lib->Bind(c.multi_cleanup, "curl_multi_cleanup"),
           lib->Bind(c.multi_perform, "curl_multi_perform"),
           lib->Bind(c.multi_poll, "curl_multi_poll"),
           lib->Bind(c.multi_info_read, "curl_multi_info_read"),
           lib->Bind(c.multi_strerror, "curl_multi_strerror"),
           lib->Bind(c.multi_wakeup, "curl_multi_wakeup"),
           lib->Bind(c.url, "curl_url"),
           lib->Bind(c.url_cleanup, "curl_url_cleanup"),
           lib->Bind(c.url_set, "curl_url_set"),
           lib->Bind(c.url_get, "curl_url_get"),
           lib->Bind(c.url_strerror, "curl_url_strerror"),
       }) {
    if (!st) return fail(st.error());
  }
  return c;
}

base::Result<const CurlApi*> Curl() {
  static std::once_flag once;
  static CurlApi table;
  static base::Error failure;
  // Table and failure are written only inside call_once, so callers can read them afterwards
  // without a lock. A failure is kept too: later calls return it without another attempt.
  std::call_once(once, [] {
    auto opened = openCurl(kCurlLibrary);
    if (!opened) {
      failure = opened.error();
      return;
    }
    table = *opened;
    // Needs the filled table, for global_init and for the error text. When it fails, the table
    // stays filled but the pointer is withheld because failure is set.
    if (CURLcode rc = table.global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
      failure = base::Errorf("libcurl could not be loaded: global init: {}", table.easy_strerror(rc));
    }
  });
  if (failure) return base::Fail(failure);
  return &table;
}

}  // namespace httpclient
