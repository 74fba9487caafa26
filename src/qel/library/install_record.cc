// The install record "install.json" and its reading and writing.
#include "base/files.h"
#include "base/json.h"
#include "base/record.h"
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

namespace {

// The keys of "install.json" in written order.
template <typename V, typename R>
void visitInstallManifest(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("version", r.Version);
  v("description", r.Description, base::kOmitEmpty);
  v("category", r.Category, base::kOmitEmpty);
  v("bundle_sha256", r.BundleSHA256);
  v("file_count", r.FileCount);
  v("has_requirements", r.HasRequirements);
  v("installed_at", r.InstalledAt);
  v("source", r.Source, base::kOmitEmpty);
  v("shared_by", r.SharedBy, base::kOmitEmpty);
  v("shared_by_login", r.SharedByLogin, base::kOmitEmpty);
  v("trust_ack", r.TrustAck, base::kOmitEmpty);
  v("access_removed", r.AccessRemoved, base::kOmitEmpty);
}

}  // namespace

BASE_JSON_RECORD(InstallManifest, visitInstallManifest)

std::string encodeInstallManifest(const InstallManifest& m) { return base::Marshal(ToJson(m), 2) + "\n"; }

base::Result<InstallManifest> decodeInstallManifest(std::string_view text) {
  return base::DecodeObjectText<InstallManifest>(text, "InstallManifest");
}

base::Result<InstallManifest> readInstallRecord(const std::string& dir, bool* unread) {
  // A record is a few hundred bytes; the cap keeps a damaged folder from
  // costing memory, and a FIFO or device in its place is refused without
  // blocking the listing; a link is no record the library wrote.
  auto text = base::ReadFileLimit(base::JoinPath(dir, "install.json"), 1 << 20, base::FileKind::kRegularNoLink);
  if (unread) *unread = !text && !text.error().Is(base::ErrTooLarge);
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
