// Test helper: environment variables set for one test and put back after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Sets environment variables for the life of the object; at its end each
// one gets back the value it had before the first change (or is unset
// again), the last change undone first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it when there is none.
  void Set(const std::string& name, std::optional<std::string> value);
  void Unset(const std::string& name) { Set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
