// The current user's registry of program settings: named keys, each
// holding named values that are texts or 32-bit numbers. On Linux it is
// one JSON file (registry.json in the "orvel-store" folder of
// UserConfigDir, paths.h; mode 0600, folder 0700), replaced atomically on
// every change, that maps each key to an object of its values in the order
// they were first set: a text as a JSON string, a number as a JSON number.
// Key and value names match exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace platform {

struct RegistryValue {
  std::string name;
  std::variant<std::string, uint32_t> data;
};

class UserRegistry {
 public:
  // The registry at its place for the current user; fails when the
  // user's settings folder cannot be found.
  static base::Result<UserRegistry> Open();
  // A registry kept in `file`.
  explicit UserRegistry(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  // Creates `key` when missing and sets each value in order, replacing
  // values of the same name. A registry file that cannot be read as one is
  // never overwritten: the error names it and nothing changes.
  base::Status SetValues(std::string_view key, const std::vector<RegistryValue>& values);

  // The text value `name` of `key`. Fails when the file, the key or the
  // value is missing or unreadable, or the value is not a text.
  base::Result<std::string> GetString(std::string_view key, std::string_view name) const;

  // Removes `key` with its values; a missing key or file is no error.
  // When no key is left the file goes too, and its folder when empty.
  base::Status DeleteKey(std::string_view key);

 private:
  std::string file_;
};

}  // namespace platform
