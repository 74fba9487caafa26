// libcurl, opened when the first request or URL needs it rather than at
// program start: most commands never make a request, and the library
// brings a long chain of its own (TLS, Kerberos, LDAP, SSH ...). Only this
// package calls it, always through the table below; the types and
// constants still come from <curl/curl.h>.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace httpclient {

// The library file the table is filled from.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The libcurl functions this package uses, each typed from libcurl's own
// declaration. Named as the function without its "curl_" prefix.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
};

// The table for kCurlLibrary, opened and globally initialised once, by
// whichever thread comes first. When the library cannot be opened or lacks
// a function, every call gives the same error: "libcurl could not be
// loaded: <the loader's reason>".
base::Result<const CurlApi*> Curl();

// Fills a table from the library file `name`, without global
// initialisation (Curl's work, split out for tests).
base::Result<CurlApi> openCurl(const std::string& name);

}  // namespace httpclient
