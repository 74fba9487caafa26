#include "cli/table.h"

#include <utf8proc.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace cli {

namespace {

struct cell {
  std::string_view text;
  size_t width = 0;  // columns
};

using tableLine = std::vector<cell>;

class aligner {
 public:
  explicit aligner(std::string_view text) {
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view row = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      tableLine line;
      size_t cs = 0;
      while (true) {
        size_t tab = row.find('\t', cs);
        std::string_view t = row.substr(cs, tab == std::string_view::npos ? std::string_view::npos : tab - cs);
        line.push_back(cell{t, displayWidth(t)});
        if (tab == std::string_view::npos) break;
        cs = tab + 1;
      }
      lines_.push_back(std::move(line));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Whether line i has a cell in `column` that is not its last one (the
  // text after the last tab belongs to no column).
  bool hasColumn(size_t i, size_t column) const { return column + 1 < lines_[i].size(); }

  // Lays out lines [line0, line1) whose columns left of widths_.size()
  // are settled: every block of consecutive lines with a cell in the next
  // column gets that column's width, and the lines to its right are laid
  // out the same way, one column further.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; i++) {
      if (!hasColumn(i, column)) continue;
      writeLines(line0, i);
      line0 = i;
      size_t width = static_cast<size_t>(tableMinWidth);
      for (; i < line1 && hasColumn(i, column); i++) {
        size_t w = lines_[i][column].width + static_cast<size_t>(tablePadding);
        if (w > width) width = w;
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      // Line i, when there is one, has no cell in this column: nothing to
      // look at before the next.
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; i++) {
      const tableLine& line = lines_[i];
      for (size_t j = 0; j < line.size(); j++) {
        out_.append(line[j].text);
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_.push_back('\n');
    }
  }

  std::vector<tableLine> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text) { return aligner(text).run(); }

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = base::DecodeRune(text, i, size);
    i += size;
    // Zero for marks, format and control characters; never negative.
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    if (w > 0) width += static_cast<size_t>(w);
  }
  return width;
}

std::string clamp(std::string_view text, size_t n) {
  std::string s = base::Join(base::Fields(text), " ");
  if (base::RuneCount(s) <= n) return s;
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept + 1 < n; kept++) {
    size_t size;
    base::AppendRune(out, base::DecodeRune(s, i, size));
    i += size;
  }
  return out + "…";
}

std::string shortDigest(std::string_view digest) {
  if (digest.size() <= 12) return std::string(digest);
  return std::string(digest.substr(0, 12)) + "…";
}

base::Status writeOut(std::FILE* out, std::string_view text) {
  const char* name = out == stdout ? "write /dev/stdout" : out == stderr ? "write /dev/stderr" : "write";
  errno = 0;
  size_t n = std::fwrite(text.data(), 1, text.size(), out);
  if (n != text.size() || std::fflush(out) != 0) {
    int err = errno ? errno : EIO;
    std::clearerr(out);
    return base::Fail(base::SysError(name, err));
  }
  return {};
}

base::Status tableWriter::Flush() {
  std::string text = alignColumns(buf_);
  buf_.clear();
  return writeOut(out_, text);
}

}  // namespace cli
