/*
 * Runs libcurl's global set-up once per process, however many threads ask for it.
 */
#include "httpclient/global_internal.h"

#include <curl/curl.h>

#include <mutex>

namespace httpclient {

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace httpclient
