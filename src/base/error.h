// Error values with wrapping and identity.
//
// An Error is a chain of nodes: each node has the full message text of the
// error at that level and, optionally, the error it wraps. Identity is the
// node itself, so sentinels are compared by address through the whole chain
// (Is), never by text. A node may carry a typed payload reachable with As<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // An empty Error has no node; it only exists so that Error is regular.
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);

  // A new error whose text is `message` and which wraps `cause`.
  static Error Wrap(const Error& cause, std::string message);

  // Attaches a typed payload that callers find with As<T>().
  template <typename T>
  static Error WithPayload(std::string message, T payload, const Error* cause = nullptr) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    if (cause) node->wrapped = cause->node_;
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = &typeid(T);
    return Error(std::move(node));
  }

  const std::string& message() const;
  std::string what() const { return message(); }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (auto n = node_.get(); n; n = n->wrapped.get()) {
      if (n->payload && *n->payload_type == typeid(T)) return static_cast<const T*>(n->payload.get());
    }
    return nullptr;
  }

  // The wrapped error, or an empty Error.
  Error Unwrap() const;

  bool empty() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> wrapped;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status is the result of an operation that returns nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf makes a new error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf makes an error that wraps `cause`; the format usually includes the
// cause itself, e.g. Wrapf(e, "qel: read config: {}", e).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Sentinels shared by every package.
extern const Error ErrNotExist;      // a file or folder does not exist
extern const Error ErrExist;         // a file or folder already exists
extern const Error ErrCanceled;      // "context canceled"
extern const Error ErrDeadline;      // "context deadline exceeded"
extern const Error ErrTooLarge;      // a read passed its size limit

// An error from an errno value, in the form "op path: reason" with the
// reason in lower case ("open /x: no such file or directory"). ENOENT wraps
// ErrNotExist and EEXIST wraps ErrExist.
Error PathError(std::string_view op, std::string_view path, int errnum);
// An errno error without a path: "op: reason".
Error SysError(std::string_view op, int errnum);
// The lower-case text of errno, as Go prints it.
std::string ErrnoText(int errnum);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
