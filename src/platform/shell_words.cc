#include "platform/shell_words.h"

namespace platform {

namespace {

// Characters that a POSIX shell reads literally wherever they stand in a
// word. Bytes of characters outside ASCII are literal too (no shell splits
// on them).
bool literal(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '/':
    case ',':
    case ':':
    case '@':
    case '%':
    case '+':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ShellArgument(std::string_view arg) {
  bool plain = !arg.empty();
  for (unsigned char c : arg) plain = plain && literal(c);
  if (plain) return std::string(arg);
  // Single quotes keep everything literal but a single quote, which is
  // written as a quote closed, an escaped quote, and a quote reopened.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace platform
