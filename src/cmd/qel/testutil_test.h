// Helpers shared by the tests of this folder.
#pragma once

#include <cstdio>
#include <string>

// A temporary stream whose text can be read back.
class capturedFile {
 public:
  capturedFile() : f_(std::tmpfile()) {}
  ~capturedFile() {
    if (f_) std::fclose(f_);
  }
  capturedFile(const capturedFile&) = delete;
  capturedFile& operator=(const capturedFile&) = delete;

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
