/*
 * Each change first records what the variable held, so that the destructor can replay the records
 * backwards.
 */
#include "testsupport/env_testing.h"

#include <cstdlib>

namespace testsupport {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Setting one name to A and then B over an original X saves X, then A; walking backwards
  // restores A, then X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put(name, value);
}

}  // namespace testsupport
