/*
 * Tests the bundle writer from several sides: its refusals and limits, repeatable output, the raw
 * tar bytes, a round trip through UnpackFiles, and the listing and extraction by the system's tar
 * command. sampleFiles supplies the shared input, and gunzip strips the compression with zlib
 * directly so the header test does not depend on the bundle reader. The header test walks the
 * archive block by block and carries a long name over from one entry to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "base/files.h"
#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/test_util.h"
#include "testsupport/files_testing.h"

namespace bundlestore {
namespace {

using testing_util::runCommand;
using testing_util::shellQuote;
using testsupport::TempDir;

// Inflates one complete gzip member through a fixed buffer, appending after each call just the
// bytes produced. Truncated input ends the loop with a code other than Z_OK, so the Z_STREAM_END
// expectation reports it instead of the loop running on.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "data after the gzip stream";
  inflateEnd(&zs);
  return out;
}

// Repeats ten letters until the length is reached, then cuts to exactly n. Names of different
// lengths therefore share their beginning, and two names over 100 bytes agree in the whole tar
// name field.
std::string longName(size_t n) {
  std::string s;
  while (s.size() < n) s += "abcdefghij";
  s.resize(n);
  return s;
}

// A file set that touches every corner of the format.
Files sampleFiles() {
  Files files;
  files["main.py"] = "def run(inputs):\n    return {}\n";
  files["requirements.txt"] = "requests==2.31.0\n";
  // An empty file gives a header with no body blocks after it.
  files[".env"] = "";
  files["caf\xc3\xa9.py"] = "# accented name\n";
  files["with space.txt"] = "x";
  // The explicit length keeps the leading and trailing NUL bytes, which a plain literal would
  // lose.
  files["binary.bin"] = std::string("\0\x01\xff\0", 4);
  // Exactly 100 bytes fill the name field with no terminating NUL and need no long-name entry.
  files[longName(100)] = "fits the name field exactly";
  // 153 bytes exceed the field, so a long-name entry comes first. Its body is 154 bytes with the
  // NUL, padded by 358 to a full block.
  files[longName(150) + ".py"] = "carried by a long-name entry";
  // Content of exactly one block must get no padding: (512 - 512 % 512) % 512 is 0.
  files["block.txt"] = std::string(512, 'b');
  return files;
}

TEST(PackFiles, RefusesBadFileSets) {
  Files many;
  for (int i = 0; i < 65; i++) many.emplace(fmt::format("f{:02}.py", i), "x");
  // Together 1048577 bytes, one over the limit, while each file alone is below it, so only a
  // running total catches this.
  Files tooBig{{"a.bin", std::string(1048000, 'a')}, {"b.bin", std::string(577, 'b')}};
  struct Case {
    std::string label;
    Files files;
    std::string message;
  } cases[] = {
      {"empty", {}, "bundlestore: cannot pack an empty file set"},
      {"65 files", many, "bundlestore: bundle has 65 files, max 64"},
      {"over 1 MiB", tooBig, "bundlestore: bundle exceeds 1048576 uncompressed bytes"},
      {"slash", {{"ok.py", ""}, {"sub/x.py", ""}}, R"(bundlestore: "sub/x.py" is not a safe archive entry name)"},
      {"dot dot", {{"../x", ""}}, R"(bundlestore: "../x" is not a safe archive entry name)"},
      {"empty name", {{"", "x"}}, R"(bundlestore: "" is not a safe archive entry name)"},
      {"tab", {{"a\tb", "x"}}, R"(bundlestore: "a\tb" is not a safe archive entry name)"},
      {"DEL", {{"a\x7f", "x"}}, R"(bundlestore: "a\x7f" is not a safe archive entry name)"},
      {"backslash", {{"a\\b", "x"}}, R"(bundlestore: "a\\b" is not a safe archive entry name)"},
  };
  for (const auto& c : cases) {
    auto r = PackFiles(c.files);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    // The check alone refuses the same sets with the same errors.
    auto st = CheckFiles(c.files);
    ASSERT_FALSE(st) << c.label;
    EXPECT_EQ(st.error().message(), c.message) << c.label;
  }
}

TEST(PackFiles, LimitsAreInclusive) {
  Files many;
  for (int i = 0; i < 64; i++) many[fmt::format("f{:02}.py", i)] = fmt::format("{}\n", i);
  // 1048000 + 576 is exactly 1048576, the largest total accepted.
  Files full{{"a.bin", std::string(1048000, 'a')}, {"b.bin", std::string(576, 'b')}};
  for (const Files& files : {many, full}) {
    EXPECT_TRUE(CheckFiles(files));
    auto packed = PackFiles(files);
    ASSERT_TRUE(packed) << packed.error().message();
    auto back = UnpackFiles(*packed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, files);
  }
}

TEST(PackFiles, SameFilesGiveSameBytes) {
  auto files = sampleFiles();
  Files reversed;
  // Inserting in the opposite order must not matter, because the map iterates by name whatever the
  // insertion order.
  for (auto it = files.rbegin(); it != files.rend(); ++it) reversed.emplace(it->first, it->second);
  auto a = PackFiles(files);
  auto b = PackFiles(reversed);
  auto c = PackFiles(files);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);

  // gzip header: magic, deflate, no flags (no name, no comment), time 0,
  // default-level extra flags, OS 255.
  ASSERT_GE(a->size(), 10u);
  EXPECT_EQ(a->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // A different content gives a different bundle.
  files["main.py"] += "#";
  auto d = PackFiles(files);
  ASSERT_TRUE(d);
  EXPECT_NE(*a, *d);
}

// The raw tar inside the gzip stream: GNU headers with the fixed fields,
// names in byte order, the end marker and nothing after it.
TEST(PackFiles, WritesFixedGnuHeaders) {
  auto files = sampleFiles();
  auto packed = PackFiles(files);
  ASSERT_TRUE(packed);
  std::string tar = gunzip(*packed);
  ASSERT_EQ(tar.size() % 512, 0u);

  auto field = [](const std::string& h, size_t off, size_t len) { return h.substr(off, len); };
  std::vector<std::string> names;
  size_t pos = 0;
  std::string pendingLongName;
  while (pos + 512 <= tar.size()) {
    std::string h = tar.substr(pos, 512);
    if (h == std::string(512, '\0')) break;
    // Checksum over the header with its own field as blanks.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    // Six octal digits are enough for any header: the largest sum, 512 * 255 = 130560, is 377000
    // in octal.
    EXPECT_EQ(field(h, 148, 8), fmt::format("{:06o}", sum) + std::string("\0 ", 2));
    EXPECT_EQ(field(h, 257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(field(h, 108, 8), std::string("0000000\0", 8));        // uid
    EXPECT_EQ(field(h, 116, 8), std::string("0000000\0", 8));        // gid
    EXPECT_EQ(field(h, 136, 12), std::string("00000000000\0", 12));  // mtime
    EXPECT_EQ(field(h, 157, 100), std::string(100, '\0'));           // link name
    EXPECT_EQ(field(h, 265, 64), std::string(64, '\0'));             // owner and group names
    // The field is eleven octal digits and a NUL, so 512 is stored as 00000001000.
    size_t size = std::stoul(field(h, 124, 11), nullptr, 8);
    std::string body = tar.substr(pos + 512, size);
    // Steps over the header and the body rounded up to whole blocks: a size of 154 advances by
    // 1024, a size of 0 by 512.
    pos += 512 + (size + 511) / 512 * 512;
    // A long-name entry is not a file: it is written with mode 0 and only names the next entry, so
    // it skips the checks below.
    if (h[156] == 'L') {
      EXPECT_EQ(field(h, 0, 14), std::string("././@LongLink\0", 14));
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body.back(), '\0');
      pendingLongName = body.substr(0, body.size() - 1);
      continue;
    }
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(field(h, 100, 8), std::string("0000600\0", 8));
    std::string name = field(h, 0, 100);
    // A name of exactly 100 bytes has no NUL; find then returns npos and substr keeps the whole
    // field.
    name = name.substr(0, name.find('\0'));
    // The header after a long-name entry holds just the first 100 bytes, so the full name comes
    // from the saved one, which is then cleared lest it leak into later entries.
    if (!pendingLongName.empty()) {
      EXPECT_EQ(name, pendingLongName.substr(0, 100));
      name = pendingLongName;
      pendingLongName.clear();
    }
    ASSERT_TRUE(files.contains(name)) << name;
    EXPECT_EQ(body, files[name]);
    names.push_back(name);
  }
  std::vector<std::string> sorted;
  for (const auto& [name, _] : files) sorted.push_back(name);
  // Comparing the whole sequence checks the order and also catches missing or repeated entries.
  EXPECT_EQ(names, sorted);
  // Two zero blocks and no record padding after them.
  EXPECT_EQ(tar.size(), pos + 1024);
  // pos still points at the first zero block, because the loop breaks before advancing.
  EXPECT_EQ(tar.substr(pos), std::string(1024, '\0'));
}

TEST(PackFiles, RoundTrip) {
  auto files = sampleFiles();
  auto packed = PackFiles(files);
  ASSERT_TRUE(packed);
  auto back = UnpackFiles(*packed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, files);
  EXPECT_EQ(back->at(".env"), "");
}

// GNU tar, the reference reader of the format, lists and extracts what we
// pack without a warning.
TEST(PackFiles, GnuTarReadsBundle) {
  auto files = sampleFiles();
  auto packed = PackFiles(files);
  ASSERT_TRUE(packed);
  TempDir dir;
  std::string bundle = dir.file("bundle.tar.gz");
  ASSERT_TRUE(base::WriteFile(bundle, *packed, 0600));

  // UTC makes time 0 print as 1970-01-01 00:00 on any machine; the UTF-8 locale and literal
  // quoting keep the accented name unescaped.
  auto list = runCommand("TZ=UTC LC_ALL=C.UTF-8 tar --quoting-style=literal -tzvf " + shellQuote(bundle));
  ASSERT_EQ(list.exit_code, 0) << list.output;
  std::map<std::string, std::string> listed;  // name -> the line's columns before it
  for (const auto& line : base::Split(base::TrimRight(list.output, '\n'), "\n")) {
    // "-rw------- 0/0 5 1970-01-01 00:00 name"
    auto fields = base::Fields(line);
    ASSERT_GE(fields.size(), 6u) << line;
    // The name is taken by position after the time column, since splitting on blanks would break
    // "with space.txt" apart.
    size_t at = line.find(fields[4]) + fields[4].size() + 1;
    std::string name = line.substr(at);
    // Joining the columns with single blanks removes tar's alignment padding, so the comparison
    // below does not depend on column widths.
    listed[name] = fmt::format("{} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], fields[4]);
  }
  ASSERT_EQ(listed.size(), files.size()) << list.output;
  for (const auto& [name, content] : files) {
    ASSERT_TRUE(listed.contains(name)) << name << "\n" << list.output;
    EXPECT_EQ(listed[name], fmt::format("-rw------- 0/0 {} 1970-01-01 00:00", content.size())) << name;
  }

  std::string out = dir.file("out");
  ASSERT_TRUE(base::MkdirAll(out, 0700));
  auto extract = runCommand("tar -xzf " + shellQuote(bundle) + " -C " + shellQuote(out));
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  // stderr is joined to the output, so a warning fails here even when tar exits with 0.
  EXPECT_EQ(extract.output, "");
  for (const auto& [name, content] : files) {
    auto got = base::ReadFile(base::JoinPath(out, name));
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, content) << name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link would not pass as the regular file it points
    // to.
    ASSERT_EQ(::lstat(base::JoinPath(out, name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mtime, 0) << name;
  }
}

}  // namespace
}  // namespace bundlestore
