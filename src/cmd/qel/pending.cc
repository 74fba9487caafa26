// Placeholders for the commands this build does not carry yet. Each one
// fails through the normal error path. Delete a line here when the real
// function is added in its own file (see commands.h).
#include "cmd/qel/app.h"
#include "cmd/qel/commands.h"

namespace qelcli {

base::Error notAvailable(std::string_view word) {
  return base::Errorf("orvel {} is not available yet in this build", word);
}

#define QELCLI_PENDING(fn, word) \
  base::Status fn(const Invocation&) { return base::Fail(notAvailable(word)); }

#undef QELCLI_PENDING

}  // namespace qelcli
