/*
 * Answers a form that does not parse with status 400, with or without the cause.
 */
#include "qelconsole/core/http/forms.h"

#include <string>

namespace qelconsole {

void badForm(httpserver::ResponseWriter& w, const base::Error& err) {
  httpserver::Error(w, "bad form: " + err.message(), 400);
}

void badForm(httpserver::ResponseWriter& w) { httpserver::Error(w, "bad form", 400); }

}  // namespace qelconsole
