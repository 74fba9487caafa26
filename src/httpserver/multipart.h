// A multipart/form-data body parsed within fixed limits: the plain values
// in memory, every file part streamed to a temporary file of its own
// ("qel-upload-" and random characters in the system's temporary folder,
// created exclusively with mode 0600). The files go with the form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "httpserver/form.h"
#include "httpserver/httpserver.h"

namespace httpserver {

struct MultipartLimits {
  // The most bytes of plain values (names and values) held in memory.
  int64_t max_memory = 32 << 20;
  // The most bytes of all file parts together on disk.
  int64_t max_files = 32 << 20;
};

// A file part as it was spilled.
struct SpilledFile {
  std::string field;  // the form field
  std::string filename;
  std::string content_type;
  std::string path;  // the temporary file
  int64_t size = 0;
};

class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();  // deletes the temporary files
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  Values values;
  std::vector<SpilledFile> files;  // in the order they came

  // The file parts of `field`, in order.
  std::vector<const SpilledFile*> File(std::string_view field) const;
};

// Parses the request's multipart body. Errors: "request is not
// multipart/form-data", "multipart: message too large" (values over
// max_memory), "multipart: files too large" (files over max_files),
// "multipart: malformed body or body too long", and failures to write a
// temporary file. No temporary file is left after an error.
base::Result<std::unique_ptr<MultipartForm>> ParseMultipartForm(Request& r, const MultipartLimits& limits);

}  // namespace httpserver
