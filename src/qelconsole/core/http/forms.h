// The answer to a posted form that does not parse, the same on every page.
#pragma once

#include "base/error.h"
#include "httpserver/httpserver.h"

namespace qelconsole {

// 400 "bad form: " followed by the parse error's text.
void badForm(httpserver::ResponseWriter& w, const base::Error& err);
// 400 "bad form", for the forms whose answer names no cause (sign-in, the
// shared-agent forms, Studio).
void badForm(httpserver::ResponseWriter& w);

}  // namespace qelconsole
