/*
 * Builds error chains from shared nodes and turns errno values into them. Each New or Wrap call
 * allocates a fresh node, and Is walks from the outermost node down by address, so the sentinels
 * defined here match through any number of wraps and copies.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(const Error& cause, std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // An empty cause leaves this null, and the result then behaves like one from New.
  node->wrapped = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::message() const {
  // Gives an empty Error a string that outlives the call, since a reference is returned.
  static const std::string empty;
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  // An empty target matches just an empty Error, not the end of every chain.
  if (!target.node_) return node_ == nullptr;
  for (auto n = node_.get(); n; n = n->wrapped.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Unwrap() const {
  if (!node_ || !node_->wrapped) return Error();
  return Error(node_->wrapped);
}

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadline = Error::New("context deadline exceeded");
const Error ErrTooLarge = Error::New("file too large");

std::string WithoutQuotedInput(const Error& e) {
  std::string text = e.message();
  if (auto at = text.find("; last read:"); at != std::string::npos) text.resize(at);
  return text;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

namespace {
Error errnoError(std::string text, int errnum) {
  // The sentinel is linked for Is alone; the message keeps the errno reason, not the sentinel's
  // text.
  if (errnum == ENOENT) return Error::Wrap(ErrNotExist, std::move(text));
  if (errnum == EEXIST) return Error::Wrap(ErrExist, std::move(text));
  return Error::New(std::move(text));
}
}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return errnoError(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), errnum);
}

Error SysError(std::string_view op, int errnum) {
  return errnoError(fmt::format("{}: {}", op, ErrnoText(errnum)), errnum);
}

}  // namespace base
