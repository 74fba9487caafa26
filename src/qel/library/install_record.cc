// The install record "install.json" and its reading and writing.
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "qel/library/library.h"
#include "qel/library/library_internal.h"

namespace qel {

std::string InstallManifest::Owner() const {
  auto slash = Ref.find('/');
  return slash == std::string::npos ? std::string() : Ref.substr(0, slash);
}

std::string InstallManifest::Name() const {
  auto slash = Ref.rfind('/');
  return slash == std::string::npos ? Ref : Ref.substr(slash + 1);
}

std::string encodeInstallManifest(const InstallManifest& m) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc["agent_id"] = m.AgentID;
  doc["ref"] = m.Ref;
  doc["version"] = m.Version;
  if (!m.Description.empty()) doc["description"] = m.Description;
  if (!m.Category.empty()) doc["category"] = m.Category;
  doc["bundle_sha256"] = m.BundleSHA256;
  doc["file_count"] = m.FileCount;
  doc["has_requirements"] = m.HasRequirements;
  doc["installed_at"] = m.InstalledAt;
  if (!m.Source.empty()) doc["source"] = m.Source;
  if (!m.SharedBy.empty()) doc["shared_by"] = m.SharedBy;
  if (!m.SharedByLogin.empty()) doc["shared_by_login"] = m.SharedByLogin;
  if (m.TrustAck) doc["trust_ack"] = true;
  if (m.AccessRemoved) doc["access_removed"] = true;
  return base::Marshal(doc, 2) + "\n";
}

base::Result<InstallManifest> decodeInstallManifest(std::string_view text) {
  auto doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object())
    return base::Fail(base::JsonTypeError("InstallManifest", "", *doc, "an object"));
  InstallManifest m;
  base::Status st;
  auto str = [&](const char* key, std::string& out) {
    if (st) st = base::GetString(*doc, key, out);
  };
  auto flag = [&](const char* key, bool& out) {
    if (st) st = base::GetBool(*doc, key, out);
  };
  auto num = [&](const char* key, int64_t& out) {
    if (!st) return;
    long long v = out;
    st = base::GetInt(*doc, key, v);
    if (st) out = v;
  };
  str("agent_id", m.AgentID);
  str("ref", m.Ref);
  str("version", m.Version);
  str("description", m.Description);
  str("category", m.Category);
  str("bundle_sha256", m.BundleSHA256);
  num("file_count", m.FileCount);
  flag("has_requirements", m.HasRequirements);
  num("installed_at", m.InstalledAt);
  str("source", m.Source);
  str("shared_by", m.SharedBy);
  str("shared_by_login", m.SharedByLogin);
  flag("trust_ack", m.TrustAck);
  flag("access_removed", m.AccessRemoved);
  if (!st) return base::Fail(st.error());
  return m;
}

base::Result<InstallManifest> readInstallRecord(const std::string& dir) {
  // A record is a few hundred bytes; the cap keeps a damaged folder from
  // costing memory, and a FIFO or device in its place is refused without
  // blocking the listing.
  auto text = base::ReadFileLimit(base::JoinPath(dir, "install.json"), 1 << 20, base::FileKind::kRegular);
  if (!text) return base::Fail(text.error());
  return decodeInstallManifest(*text);
}

base::Status writeManifest(const std::string& dir, const InstallManifest& m) {
  std::string data;
  try {
    data = encodeInstallManifest(m);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("qel: write manifest: {}", e.what()));
  }
  if (auto s = writeFileAtomic(base::JoinPath(dir, "install.json"), data, 0600); !s)
    return base::Fail(base::Wrap(s.error(), "qel: write manifest"));
  return {};
}

base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

}  // namespace qel
