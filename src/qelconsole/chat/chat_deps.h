// The console's dependencies for dictation (the default in the console's
// deps_defaults.cc).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "qelconsole/core/deps_common.h"

namespace qelconsole {

struct ChatDeps : depsNames {
  std::function<R<std::string>(const Ctx&, const std::string& audio, const std::map<std::string, std::string>& vars)>
      Transcribe;  // qel::TranscribeAudio
};

}  // namespace qelconsole
