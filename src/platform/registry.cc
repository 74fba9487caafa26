/*
 * Keeps a two-level store, keys that hold named values, in one JSON file under the user's
 * configuration folder. Each operation reads and checks the file afresh, and a change writes the
 * whole document back, so no parsed copy outlives a call. Removing the last key removes the file
 * as well.
 */
#include "platform/registry.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "platform/paths.h"

namespace platform {

namespace {

// The largest registry file read; the program keeps a handful of values.
constexpr int64_t kMaxRegistryBytes = 1 << 20;

// The file's keys, or an empty object when there is no file yet.
base::Result<base::OrderedJson> readKeys(const std::string& file) {
  if (!base::PathExists(file)) return base::OrderedJson::object();
  auto text = base::ReadFileLimit(file, kMaxRegistryBytes, base::FileKind::kRegular);
  if (!text) return base::Fail(base::Wrap(text.error(), "registry"));
  auto doc = base::ParseOrdered(*text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "registry {}", file));
  if (!doc->is_object()) return base::Fail(base::Errorf("registry {}: not an object of keys", file));
  // Checked once here, so that the callers can search or extend an entry without testing its type.
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_object()) return base::Fail(base::Errorf("registry {}: key {} is not an object of values", file, k));
  }
  return doc;
}

base::Status writeKeys(const std::string& file, const base::OrderedJson& keys) {
  // The folder must exist before the file is written; both modes admit the owner alone.
  ORVEL_TRY(base::MkdirAll(base::DirName(file), 0700));
  return base::WriteFileAtomic(file, base::Marshal(keys, 2) + "\n", 0600);
}

}  // namespace

base::Result<UserRegistry> UserRegistry::Open() {
  auto dir = UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return UserRegistry(base::JoinPath(base::JoinPath(*dir, "orvel-store"), "registry.json"));
}

base::Status UserRegistry::SetValues(std::string_view key, const std::vector<RegistryValue>& values) {
  ORVEL_ASSIGN_OR_RETURN(base::OrderedJson keys, readKeys(file_));
  // Indexing inserts a null for a new key, which the next line turns into an object. An existing
  // entry keeps the values this call does not name.
  base::OrderedJson& entry = keys[std::string(key)];
  if (entry.is_null()) entry = base::OrderedJson::object();
  for (const RegistryValue& v : values) {
    if (const auto* text = std::get_if<std::string>(&v.data)) {
      entry[v.name] = *text;
    } else {
      // Stored as a JSON number, so GetString refuses it as not a text.
      entry[v.name] = std::get<uint32_t>(v.data);
    }
  }
  return writeKeys(file_, keys);
}

base::Result<std::string> UserRegistry::GetString(std::string_view key, std::string_view name) const {
  ORVEL_ASSIGN_OR_RETURN(base::OrderedJson keys, readKeys(file_));
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return base::Fail(base::Errorf("registry: no key {}", key));
  auto v = k->find(std::string(name));
  if (v == k->end()) return base::Fail(base::Errorf("registry: key {} has no value {}", key, name));
  if (!v->is_string()) return base::Fail(base::Errorf("registry: value {} of key {} is not a text", name, key));
  return v->get<std::string>();
}

base::Status UserRegistry::DeleteKey(std::string_view key) {
  if (!base::PathExists(file_)) return {};
  ORVEL_ASSIGN_OR_RETURN(base::OrderedJson keys, readKeys(file_));
  // An absent key counts as success and leaves the file unwritten.
  if (keys.erase(std::string(key)) == 0) return {};
  if (!keys.empty()) return writeKeys(file_, keys);
  // No key is left. ENOENT means the file has already gone, which is the result wanted.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", file_, errno));
  (void)::rmdir(base::DirName(file_).c_str());  // only when nothing else is kept there
  return {};
}

}  // namespace platform
