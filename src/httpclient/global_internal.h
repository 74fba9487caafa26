// Process-wide libcurl set-up, done once before the first handle is made.
#pragma once

namespace httpclient {

// Runs curl_global_init once, from whichever thread comes first.
void ensureGlobalInit();

}  // namespace httpclient
