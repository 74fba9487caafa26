// zlib carried inside the executable: the orvel program links the
// library's static archive and this file in place of zlib_lazy.cc, so that
// a run of an installed agent, which checks and unpacks its bundle, does
// not open and relocate the shared library first. Nothing is opened: the
// library's own functions are there.
#include "bundlestore/internal.h"

namespace bundlestore {

base::Status loadZlib() { return {}; }

}  // namespace bundlestore
