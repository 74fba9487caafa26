// Error values with wrapping and identity.
//
// An Error is a chain of nodes: each node has the full message text of the
// error at that level and, optionally, the error it wraps. Identity is the
// node itself, so sentinels are compared by address through the whole chain
// (Is), never by text. A node may carry a typed payload reachable with As<T>.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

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

// Result<T> is std::expected<T, Error> that must not be dropped silently:
// every use of std::expected works on it (construction from a value or from
// Fail(...), `if (!r)`, `*r`, `->`, error(), value_or). A deliberate drop
// is written `(void)f();`.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  // A plain std::expected converts as well.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Status is the result of an operation that returns nothing.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf makes a new error from a fmt format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap makes an error that wraps `cause` and reads "<prefix>: <cause>",
// the prefix formatted from a fmt format string:
//   Wrap(e, "qel: read config")              "qel: read config: <e>"
//   Wrap(e, "qel: flow member {} ({})", i, ref)
// The cause is written once, here; it stays in the chain for Is and As.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  text += ": ";
  text += cause.message();
  return Error::Wrap(cause, std::move(text));
}

// Wrapf makes an error that wraps `cause` with a text of its own, for the
// texts where the cause is not simply at the end (use Wrap for those), e.g.
// Wrapf(e, "qel: install update: {} (rolled back)", e).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Forwarding a failure unchanged. In a function that returns a Result or a
// Status:
//   ORVEL_TRY(WriteFile(path, text, 0600));
// returns the failure of the expression (any Result or Status) as it is,
// and
//   ORVEL_ASSIGN_OR_RETURN(auto data, ReadFile(path));
// declares (or assigns) `data` from the value of a Result or returns its
// failure. The expression is evaluated once. ORVEL_ASSIGN_OR_RETURN is
// several statements (never the body of an unbraced if) and its target
// holds no comma (no structured bindings). A failure that gains context is
// written out with Wrap instead: if (!r) return Fail(Wrap(r.error(), ...)).
#define ORVEL_TRY(...)                                              \
  do {                                                              \
    if (auto orvel_try_result_ = (__VA_ARGS__); !orvel_try_result_) \
      return ::base::Fail(std::move(orvel_try_result_).error());    \
  } while (false)

#define ORVEL_ASSIGN_OR_RETURN(lhs, ...) \
  ORVEL_ASSIGN_OR_RETURN_IMPL_(ORVEL_ERROR_CONCAT_(orvel_assign_result_, __COUNTER__), lhs, __VA_ARGS__)
#define ORVEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)      \
  auto tmp = (__VA_ARGS__);                              \
  if (!tmp) return ::base::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define ORVEL_ERROR_CONCAT_(a, b) ORVEL_ERROR_CONCAT_IMPL_(a, b)
#define ORVEL_ERROR_CONCAT_IMPL_(a, b) a##b

// Sentinels shared by every package.
extern const Error ErrNotExist;  // a file or folder does not exist
extern const Error ErrExist;     // a file or folder already exists
extern const Error ErrCanceled;  // "context canceled"
extern const Error ErrDeadline;  // "context deadline exceeded"
extern const Error ErrTooLarge;  // a read passed its size limit

// The text of `e` without the input its parser quotes: the JSON parser
// ends a message with "; last read: '...'", a piece of the text it read,
// and a parse error about data that holds secrets (a sealed value, a
// nonce, a decrypted bundle) must not carry it on. The text stops where
// that part began; any other text comes back whole.
std::string WithoutQuotedInput(const Error& e);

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
