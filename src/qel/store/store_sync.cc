// The store's record of the sealed credential copy: "/v1/sync/<name>".
#include "base/crypto.h"
#include "base/record.h"
#include "qel/store/store_client.h"
#include "qel/store/store_internal.h"

namespace qel {

const base::Error ErrNothingSynced = base::Error::New("qel: nothing has been synced for this account yet");
const base::Error ErrSyncConflict = base::Error::New("qel: the synced copy changed on another device");

namespace {

// The reply of an upload: {"version"}.
struct syncPutReply {
  int64_t Version = 0;
};

template <typename V, typename R>
void visitSyncPutReply(V& v, R& r) {
  v("version", r.Version);
}
BASE_JSON_RECORD(syncPutReply, visitSyncPutReply)

// What the record's reply carries beyond the upload's own fields: its
// version and time, with room to spare.
constexpr int64_t kSyncReplyRoom = 1024;

std::string syncPath(std::string_view name) { return "/v1/sync/" + escapePathSegment(name); }

base::Status decodeField(std::string_view key, const std::string& text, std::string& out) {
  auto bytes = base::Base64Decode(text);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "{}", key));
  out = std::move(*bytes);
  return {};
}

}  // namespace

base::Result<syncRecord> Client::SyncGet(const base::Context& ctx, std::string_view name) const {
  syncRecord out;
  auto reply = [&out](std::string_view body) -> base::Status {
    ORVEL_TRY(Into(out)(body));
    ORVEL_TRY(decodeField("salt", out.Salt, out.Sealed.Salt));
    ORVEL_TRY(decodeField("nonce", out.Nonce, out.Sealed.Nonce));
    return decodeField("ciphertext", out.Ciphertext, out.Sealed.Ciphertext);
  };
  if (auto s = getJSON(ctx, syncPath(name), true, reply); !s) {
    if (s.error().Is(ErrNotFound)) return base::Fail(ErrNothingSynced);
    return base::Fail(s.error());
  }
  return out;
}

base::Result<int64_t> Client::SyncPut(const base::Context& ctx, std::string_view name, int64_t baseVersion,
                                      std::string_view salt, std::string_view nonce,
                                      std::string_view ciphertext) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["salt"] = base::Base64Encode(salt);
  body["nonce"] = base::Base64Encode(nonce);
  body["ciphertext"] = base::Base64Encode(ciphertext);
  body["base_version"] = baseVersion;
  // A device reads the record back as a JSON reply of at most
  // MaxJSONReplyBytes; a copy past that would be stored and then refused by
  // every device, this one included, so it is not uploaded.
  const std::string encoded = base::Marshal(body);
  if (static_cast<int64_t>(encoded.size()) + kSyncReplyRoom > MaxJSONReplyBytes) {
    return base::Fail(base::Errorf(
        "qel: the sealed copy would take {} bytes on the store, past the {} a device can read back; nothing was "
        "uploaded",
        encoded.size(), MaxJSONReplyBytes - kSyncReplyRoom));
  }
  syncPutReply out;
  if (auto s = sendJSON(ctx, "PUT", syncPath(name), true, body, Into(out)); !s) {
    if (ErrorStatus(s.error()) == 409) return base::Fail(ErrSyncConflict);
    return base::Fail(s.error());
  }
  return out.Version;
}

base::Status Client::SyncDelete(const base::Context& ctx, std::string_view name) const {
  return sendJSON(ctx, "DELETE", syncPath(name), true, std::nullopt, nullptr);
}

}  // namespace qel
