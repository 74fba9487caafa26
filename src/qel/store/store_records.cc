#include "qel/store/store_records.h"

#include <limits>
#include <type_traits>

#include "base/text.h"
#include "qel/store/store_records_internal.h"

namespace qel {

namespace {

using base::OrderedJson;

// Field flags of the writer.
enum Omit { Always, OmitEmpty };

// A raw JSON field: the text is kept compact and unparsed.
struct Raw {
  std::string& text;
};
struct ConstRaw {
  const std::string& text;
};

// Reads the fields of one record from a JSON object. The first error
// stops the reading; later fields are skipped.
class Reader {
 public:
  Reader(const OrderedJson& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

  base::Status status() const { return status_; }

  void operator()(const char* key, std::string& f, Omit = Always) {
    if (auto v = field(key)) {
      if (!v->is_string()) return typeError(key, *v, "a string");
      f = v->get<std::string>();
    }
  }
  void operator()(const char* key, bool& f, Omit = Always) {
    if (auto v = field(key)) {
      if (!v->is_boolean()) return typeError(key, *v, "a boolean");
      f = v->get<bool>();
    }
  }
  void operator()(const char* key, int64_t& f, Omit = Always) {
    if (auto v = field(key)) {
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        f = v->get<int64_t>();
      } else if (v->is_number_unsigned() &&
                 v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        f = static_cast<int64_t>(v->get<uint64_t>());
      } else {
        typeError(key, *v, "an integer");
      }
    }
  }
  void operator()(const char* key, Raw f, Omit = Always) {
    auto it = find(key);
    if (it) f.text = base::Marshal(*it);
  }
  void operator()(const char* key, base::SysTime& f, Omit = Always) {
    if (auto v = field(key)) {
      if (!v->is_string()) return typeError(key, *v, "a string");
      auto t = base::ParseRFC3339(v->get<std::string>());
      if (!t) return fail(base::Errorf("parsing time {}: {}", base::Quote(v->get<std::string>()), t.error()));
      f = *t;
    }
  }
  template <typename T>
  void operator()(const char* key, std::vector<T>& f, Omit = Always) {
    auto v = find(key);
    if (!v) return;
    if (v->is_null()) {
      f.clear();
      return;
    }
    if (!v->is_array()) return typeError(key, *v, "an array");
    std::vector<T> items;
    for (const auto& item : *v) {
      T rec{};
      if (auto s = decodeJSON(item, rec); !s) return fail(s.error());
      items.push_back(std::move(rec));
    }
    f = std::move(items);
  }
  template <typename T>
    requires std::is_class_v<T>
  void operator()(const char* key, T& f, Omit = Always) {
    auto v = find(key);
    if (!v) return;
    if (auto s = decodeJSON(*v, f); !s) fail(s.error());
  }

 private:
  const OrderedJson* find(const char* key) const {
    if (!status_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    return &*it;
  }
  // The value of `key`, or nullptr when absent or null.
  const OrderedJson* field(const char* key) const {
    auto v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void typeError(const char* key, const OrderedJson& v, std::string_view want) {
    fail(base::JsonTypeError(type_, key, v, want));
  }
  void fail(base::Error e) {
    if (status_) status_ = base::Fail(std::move(e));
  }

  const OrderedJson& obj_;
  std::string type_;
  base::Status status_;
};

// Writes the fields of one record into a JSON object in table order.
class Writer {
 public:
  OrderedJson out = OrderedJson::object();

  void operator()(const char* key, const std::string& f, Omit o = Always) {
    if (o == OmitEmpty && f.empty()) return;
    out[key] = f;
  }
  void operator()(const char* key, const bool& f, Omit o = Always) {
    if (o == OmitEmpty && !f) return;
    out[key] = f;
  }
  void operator()(const char* key, const int64_t& f, Omit o = Always) {
    if (o == OmitEmpty && f == 0) return;
    out[key] = f;
  }
  void operator()(const char* key, ConstRaw f, Omit o = Always) {
    if (o == OmitEmpty && f.text.empty()) return;
    auto parsed = f.text.empty() ? base::Result<OrderedJson>(OrderedJson()) : base::ParseOrdered(f.text);
    out[key] = parsed ? *parsed : OrderedJson();
  }
  void operator()(const char* key, const base::SysTime& f, Omit = Always) { out[key] = base::FormatRFC3339Nano(f); }
  template <typename T>
  void operator()(const char* key, const std::vector<T>& f, Omit o = Always) {
    if (o == OmitEmpty && f.empty()) return;
    OrderedJson list = OrderedJson::array();
    for (const auto& item : f) list.push_back(ToJson(item));
    out[key] = std::move(list);
  }
  template <typename T>
    requires std::is_class_v<T>
  void operator()(const char* key, const T& f, Omit = Always) {
    out[key] = ToJson(f);
  }
};

// Raw fields need a wrapper that knows whether it reads or writes.
inline Raw raw(std::string& s) { return Raw{s}; }
inline ConstRaw raw(const std::string& s) { return ConstRaw{s}; }

// The field tables. `R` is the record, const when writing.

template <typename V, typename R>
void visitMe(V& v, R& r) {
  v("user_id", r.UserID);
  v("email", r.Email);
  v("login", r.Login);
  v("github_login", r.GitHubLogin);
  v("name", r.Name);
  v("developer", r.Developer);
  v("stars", r.Stars);
  v("is_developer", r.IsDeveloper);
  v("can_list_publicly", r.CanListPublicly);
}

template <typename V, typename R>
void visitSignIn(V& v, R& r) {
  v("token", r.Token);
  v("user", r.User);
}

template <typename V, typename R>
void visitAgent(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("owner", r.Owner);
  v("slug", r.Slug);
  v("description", r.Description);
  v("category", r.Category);
  v("status", r.Status);
  v("visibility", r.Visibility);
  v("version", r.Version);
  v("release_seq", r.ReleaseSeq);
  v("bundle_size", r.BundleSize);
  v("downloads", r.Downloads);
  v("inputs_schema", raw(r.InputsSchema));
  v("outputs_schema", raw(r.OutputsSchema));
}

template <typename V, typename R>
void visitSharedAgent(V& v, R& r) {
  visitAgent(v, r);
  v("owner_email", r.OwnerEmail);
  v("owner_login", r.OwnerLogin);
}

template <typename V, typename R>
void visitList(V& v, R& r) {
  v("count", r.Count);
  v("agents", r.Agents);
}

template <typename V, typename R>
void visitPushRequest(V& v, R& r) {
  v("name", r.Name);
  v("description", r.Description, OmitEmpty);
  v("version", r.Version, OmitEmpty);
  v("entry", r.Entry);
  v("runtime", r.Runtime, OmitEmpty);
  v("adapter", r.Adapter, OmitEmpty);
  v("adapter_target", r.AdapterTarget, OmitEmpty);
  v("category", r.Category, OmitEmpty);
  v("mcp", r.MCP, OmitEmpty);
  v("manifest", raw(r.Manifest));
  v("bundle_sha256", r.BundleSHA256);
  v("bundle_b64", r.BundleB64);
}

template <typename V, typename R>
void visitPushResult(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("name", r.Name);
  v("release_id", r.ReleaseID);
  v("seq", r.Seq);
  v("version", r.Version);
  v("status", r.Status);
  v("visibility", r.Visibility);
  v("live", r.Live);
  v("url", r.URL);
  v("store_url", r.StoreURL);
}

template <typename V, typename R>
void visitRelease(V& v, R& r) {
  v("release_id", r.ReleaseID);
  v("seq", r.Seq);
  v("version", r.Version);
  v("bundle_sha256", r.SHA256);
  v("bundle_size", r.Size);
  v("live", r.Live);
  v("created_at", r.CreatedAt);
}

template <typename V, typename R>
void visitReleases(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("status", r.Status);
  v("count", r.Count);
  v("releases", r.Releases);
}

template <typename V, typename R>
void visitGrant(V& v, R& r) {
  v("email", r.Email);
  v("status", r.Status);
  v("created_at", r.CreatedAt);
}

template <typename V, typename R>
void visitGrants(V& v, R& r) {
  v("agent_id", r.AgentID);
  v("ref", r.Ref);
  v("visibility", r.Visibility);
  v("max", r.Max);
  v("count", r.Count);
  v("grants", r.Grants);
}

template <typename V, typename R>
void visitMCP(V& v, R& r) {
  v("Name", r.Name);
  v("Description", r.Description);
}

// Decoding fills the record in place: a null leaves it as it was, and
// anything but an object is a type error naming the record.
template <typename T, typename Visit>
base::Status decodeWith(const OrderedJson& v, T& out, const char* type, Visit visit) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(base::JsonTypeError(type, "", v, "an object"));
  Reader r(v, type);
  visit(r, out);
  return r.status();
}

template <typename T, typename Visit>
OrderedJson encodeWith(const T& in, Visit visit) {
  Writer w;
  visit(w, in);
  return std::move(w.out);
}

}  // namespace

std::string Me::GitHub() const { return GitHubLogin.empty() ? Login : GitHubLogin; }

#define QEL_RECORD(Type, visitor)                                                            \
  base::Status decodeJSON(const OrderedJson& v, Type& out) {                                 \
    return decodeWith(v, out, #Type, [](auto& vis, auto& rec) { visitor(vis, rec); });       \
  }                                                                                          \
  OrderedJson ToJson(const Type& in) {                                                       \
    return encodeWith(in, [](auto& vis, const auto& rec) { visitor(vis, rec); });            \
  }

QEL_RECORD(Me, visitMe)
QEL_RECORD(SignInResult, visitSignIn)
QEL_RECORD(Agent, visitAgent)
QEL_RECORD(AgentsResponse, visitList)
QEL_RECORD(SharedAgent, visitSharedAgent)
QEL_RECORD(SharedResponse, visitList)
QEL_RECORD(PushResult, visitPushResult)
QEL_RECORD(AgentRelease, visitRelease)
QEL_RECORD(ReleasesResponse, visitReleases)
QEL_RECORD(Grant, visitGrant)
QEL_RECORD(GrantsResponse, visitGrants)

#undef QEL_RECORD

base::OrderedJson ToJson(const pushMCP& in) {
  return encodeWith(in, [](auto& vis, const auto& rec) { visitMCP(vis, rec); });
}

base::OrderedJson ToJson(const pushRequest& in) {
  return encodeWith(in, [](auto& vis, const auto& rec) { visitPushRequest(vis, rec); });
}

}  // namespace qel
