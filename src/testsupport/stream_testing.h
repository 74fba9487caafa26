// Test helper: a stream that a test hands to code which prints, and reads
// back afterwards.
#pragma once

#include <cstdio>
#include <string>

namespace qel::testing {

// A temporary file opened as a stream; text() is everything written so far.
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() {
    if (f_) std::fclose(f_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* get() const { return f_; }
  std::string text() const {
    std::fflush(f_);
    long pos = std::ftell(f_);
    std::string out(static_cast<size_t>(pos), '\0');
    std::rewind(f_);
    size_t n = std::fread(out.data(), 1, out.size(), f_);
    out.resize(n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace qel::testing
