/*
 * Wraps file calls so that a failure is recorded in the running test and an empty value comes
 * back, letting the test go on without handling errors itself. The snapshot builds on the mode and
 * content readers here, so an entry that cannot be read fails the test through them. Temporary
 * folders and the umask are undone by destructors.
 */
#include "testsupport/files_testing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  auto dir = base::MakeTempDir(std::filesystem::temp_directory_path().string(), prefix);
  if (!dir) throw std::runtime_error(dir.error().message());
  path_ = *dir;
}

TempDir::~TempDir() { (void)base::RemoveAll(path_); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << base::ErrnoText(errno);
    return 0;
  }
  // The mask drops the file type and keeps setuid, setgid and sticky: 0100644 gives 0644.
  return st.st_mode & 07777;
}

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : "";
}

std::string ReadStream(int fd) {
  auto r = base::ReadAll(fd, fmt::format("descriptor {}", fd));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : "";
}

std::string ReadStream(const base::ReadFunc& read) {
  auto r = base::ReadAll(read, "stream");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : "";
}

std::vector<std::string> Entries(const std::string& dir) {
  auto names = base::ReadDirNames(dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::map<std::string, std::string> Snapshot(const std::string& dir, const std::set<std::string>& ignore) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (ignore.contains(p.filename().string())) {
      // Without this the next increment would go down into the ignored folder.
      it.disable_recursion_pending();
      continue;
    }
    std::string rel = p.lexically_relative(dir).string();
    std::string mode = fmt::format("{:04o}", ModeOf(p.string()));
    // Links are tested first because is_directory and is_regular_file follow them and would report
    // the target's kind.
    if (it->is_symlink()) {
      out[rel] = "link -> " + fs::read_symlink(p, ec).string();
    } else if (it->is_directory()) {
      out[rel] = "folder " + mode;
    } else if (it->is_regular_file()) {
      out[rel] = "file " + mode + ": " + ReadAll(p.string());
    } else {
      out[rel] = "other " + mode;
    }
  }
  // An error stops the walk and leaves a partial snapshot, which fails the test unless the folder
  // is missing.
  EXPECT_FALSE(ec && base::PathExists(dir)) << dir << ": " << ec.message();
  return out;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}

UmaskGuard::~UmaskGuard() { ::umask(old_); }

}  // namespace testsupport
