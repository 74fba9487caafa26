/*
 * Turns a multipart/form-data request into a form that keeps plain values in memory and spills
 * file parts to temporary files. The request's reader calls back at the start of a part and for
 * pieces of its data; the callbacks share the open descriptor, the pending value and two running
 * totals checked against the limits. The form owns the temporary files and unlinks them when
 * destroyed, so a caller copies or moves out what it wants to keep before then.
 */
#include "httpserver/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/files.h"

namespace httpserver {

MultipartForm::~MultipartForm() {
  for (const auto& f : files) ::unlink(f.path.c_str());
}

// The pointers lead into the form's own list, so they hold only while the form lives and its files
// are not changed.
std::vector<const SpilledFile*> MultipartForm::File(std::string_view field) const {
  std::vector<const SpilledFile*> out;
  for (const auto& f : files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

namespace {

std::string tempFolder() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// Writes all of `data` to `fd`.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Request& r, const MultipartLimits& limits) {
  if (!r.read_multipart) return base::Fail(base::Errorf("request is not multipart/form-data"));
  auto form = std::make_unique<MultipartForm>();
  base::Error err;
  int fd = -1;  // the file part being written
  bool inValue = false;
  std::string valueName, value;
  int64_t memory = 0, onDisk = 0;

  auto endPart = [&]() -> bool {
    if (fd >= 0) {
      int rc = ::close(fd);
      // Cleared before the result is checked, so that a failed close is not repeated at the end of
      // the parse.
      fd = -1;
      if (rc != 0) {
        err = base::Errorf("multipart: write {}: {}", form->files.back().path, base::ErrnoText(errno));
        return false;
      }
    }
    if (inValue) {
      form->values.Add(std::move(valueName), std::move(value));
      valueName.clear();
      value.clear();
      inValue = false;
    }
    return true;
  };
  auto onPart = [&](const FormPart& p) -> bool {
    if (!endPart()) return false;
    // Names count for file parts too: with max_memory 10, a field named "title" leaves 5 bytes for
    // its value and whatever follows.
    memory += static_cast<int64_t>(p.name.size());
    if (memory > limits.max_memory) {
      err = base::Errorf("multipart: message too large");
      return false;
    }
    if (p.filename.empty()) {
      inValue = true;
      valueName = p.name;
      return true;
    }
    std::string path = base::JoinPath(tempFolder(), "qel-upload-XXXXXX");
    fd = ::mkostemp(path.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
      err = base::Errorf("multipart: create temporary file: {}", base::ErrnoText(errno));
      return false;
    }
    // Recorded as soon as it exists, so a later failure still unlinks it; mkostemp has by now put
    // the real name in path.
    form->files.push_back(SpilledFile{p.name, p.filename, p.content_type, path, 0});
    return true;
  };
  auto onData = [&](std::string_view data) -> bool {
    if (fd >= 0) {
      onDisk += static_cast<int64_t>(data.size());
      if (onDisk > limits.max_files) {
        err = base::Errorf("multipart: files too large");
        return false;
      }
      if (!writeAll(fd, data)) {
        err = base::Errorf("multipart: write {}: {}", form->files.back().path, base::ErrnoText(errno));
        return false;
      }
      form->files.back().size += static_cast<int64_t>(data.size());
      return true;
    }
    if (inValue) {
      memory += static_cast<int64_t>(data.size());
      if (memory > limits.max_memory) {
        err = base::Errorf("multipart: message too large");
        return false;
      }
      value.append(data);
    }
    return true;
  };
  bool ok = r.read_multipart(onPart, onData);
  // No further part comes to end the last one, so it is ended here; after an error this is
  // skipped, which keeps the first error.
  if (!err && !endPart()) ok = false;
  if (fd >= 0) ::close(fd);
  if (err) return base::Fail(err);  // the form's files go with it
  if (!ok) return base::Fail(base::Errorf("multipart: malformed body or body too long"));
  return form;
}

}  // namespace httpserver
