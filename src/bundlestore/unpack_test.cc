/*
 * Checks how a gzipped tar bundle becomes a map from file name to content, or is refused with a
 * given message. One Python script, held here as a string, runs once for the suite and fills a
 * shared temporary folder with archives; the tests fetch them by name through the fixture. Two
 * tests are tables run through UnpackFiles, one looks at the wrapped cause of an error, and one
 * exchanges bundles with the tar command. The last runs both underlying readers, readPlainBundle
 * and unpackArchive, over the whole folder and compares them. Running the suite needs python3 and
 * GNU tar.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"
#include "bundlestore/test_util.h"
#include "testsupport/files_testing.h"

namespace bundlestore {
namespace {

using testing_util::runCommand;
using testing_util::shellQuote;
using testsupport::TempDir;

// Writes the archives the tests read, one file each, into argv[1]. They
// are built with Python's tarfile, or by hand where tarfile refuses to
// write something hostile.
constexpr std::string_view kArchiveScript = R"PY(
import io, os, sys, tarfile, zlib, gzip

out = sys.argv[1]

def member(name, data=b"", type=tarfile.REGTYPE, **kw):
    ti = tarfile.TarInfo(name)
    ti.type = type
    ti.mode = 0o600
    ti.size = len(data) if type == tarfile.REGTYPE else 0
    for k, v in kw.items():
        setattr(ti, k, v)
    return ti, (io.BytesIO(data) if type == tarfile.REGTYPE else None)

def tar_bytes(members, fmt=tarfile.PAX_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for ti, f in members:
            t.addfile(ti, f)
    return buf.getvalue()

def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

def gz(data):
    return gzip.compress(data, mtime=0)

def checksum(block):
    block = bytearray(block)
    block[148:156] = b" " * 8
    s = sum(block)
    block[148:156] = b"%06o\0 " % s
    return bytes(block)

def okm():
    return member("ok.py", b"print('ok')\n")

# Foreign archives a bundle reader must accept.
write("accept_pax.tar.gz", gz(tar_bytes([member("main.py", b"x = 1\n"), member(".env", b"A=1\n"),
                                          member("caf\u00e9.py", b"# accented\n")])))
write("accept_64.tar.gz", gz(tar_bytes([member("f%02d.py" % i, b"%d\n" % i) for i in range(64)])))
write("accept_1mib.tar.gz", gz(tar_bytes([member("a.txt", b"a" * 1048000), member("b.txt", b"b" * 576)])))
write("accept_gnu_longname.tar.gz", gz(tar_bytes([member("n" * 150 + ".py", b"long\n")], fmt=tarfile.GNU_FORMAT)))
# A name that cannot be decoded as UTF-8, marked as raw bytes in pax.
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT, errors="surrogateescape") as t:
    ti, f = member("caf\udce9.py", b"x")
    t.addfile(ti, f)
write("accept_pax_binary_name.tar.gz", gz(buf.getvalue()))
# A pax name replaces the header's own name; only the name in force counts.
write("accept_pax_safe_override.tar.gz",
      gz(tar_bytes([member("bad/../x", b"safe\n", pax_headers={"path": "renamed.py"})])))

# Entries that are not regular files, each after a good one.
write("symlink.tar.gz", gz(tar_bytes([okm(), member("link", type=tarfile.SYMTYPE, linkname="ok.py")])))
write("symlink_out.tar.gz", gz(tar_bytes([okm(), member("passwd", type=tarfile.SYMTYPE, linkname="/etc/passwd")])))
write("hardlink.tar.gz", gz(tar_bytes([okm(), member("hard", type=tarfile.LNKTYPE, linkname="ok.py")])))
write("folder.tar.gz", gz(tar_bytes([okm(), member("sub", type=tarfile.DIRTYPE)])))
write("fifo.tar.gz", gz(tar_bytes([okm(), member("pipe", type=tarfile.FIFOTYPE)])))
write("chardev.tar.gz", gz(tar_bytes([okm(), member("null", type=tarfile.CHRTYPE, devmajor=1, devminor=3)])))

# Sparse entries: an old GNU 'S' header and the two pax encodings, all
# declaring a 1 TiB file.
TIB = 1 << 40
ti = tarfile.TarInfo("sparse.bin"); ti.type = tarfile.GNUTYPE_SPARSE; ti.size = 512; ti.mode = 0o600
hdr = bytearray(ti.tobuf(tarfile.GNU_FORMAT))
hdr[386:398] = tarfile.itn(TIB - 512, 12, tarfile.GNU_FORMAT)
hdr[398:410] = tarfile.itn(512, 12, tarfile.GNU_FORMAT)
hdr[483:495] = tarfile.itn(TIB, 12, tarfile.GNU_FORMAT)
assert len(hdr) == 512
write("sparse_gnu.tar.gz", gz(okm()[0].tobuf(tarfile.GNU_FORMAT) + okm()[1].getvalue().ljust(512, b"\0")
                               + checksum(hdr) + b"x" * 512 + b"\0" * 1024))
# A sparse map whose data lies past the declared real size: libarchive
# drops it from the entry's sparse list but still reads it with a hole.
hdr[386:398] = tarfile.itn(16 * 1024**3 - 8, 12, tarfile.GNU_FORMAT)
hdr[483:495] = tarfile.itn(16 * 1024**3, 12, tarfile.GNU_FORMAT)
write("sparse_gnu_hidden.tar.gz", gz(okm()[0].tobuf(tarfile.GNU_FORMAT) + okm()[1].getvalue().ljust(512, b"\0")
                                      + checksum(hdr) + b"x" * 512 + b"\0" * 1024))
write("sparse_pax01.tar.gz", gz(tar_bytes([okm(), member("sparse.bin", b"x" * 512, pax_headers={
    "GNU.sparse.size": str(TIB), "GNU.sparse.numblocks": "1",
    "GNU.sparse.offset": str(TIB - 512), "GNU.sparse.numbytes": "512"})])))
sparse_map = b"1\n%d\n512\n" % (TIB - 512)
write("sparse_pax10.tar.gz", gz(tar_bytes([okm(), member("GNUSparseFile.0/sparse.bin",
    sparse_map.ljust(512, b"\0") + b"x" * 512, pax_headers={
    "GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "sparse.bin",
    "GNU.sparse.realsize": str(TIB)})])))

# Names.
write("duplicate.tar.gz", gz(tar_bytes([okm(), member("a.txt", b"1"), member("a.txt", b"2")])))
write("dotdot.tar.gz", gz(tar_bytes([okm(), member("../x", b"evil")])))
write("absolute.tar.gz", gz(tar_bytes([okm(), member("/tmp/evil", b"evil")], fmt=tarfile.GNU_FORMAT)))
write("nested.tar.gz", gz(tar_bytes([okm(), member("sub/x.py", b"x")])))
write("backslash.tar.gz", gz(tar_bytes([okm(), member("..\\x", b"x")])))
write("tab.tar.gz", gz(tar_bytes([okm(), member("a\tb", b"x")])))
write("pax_path_evil.tar.gz", gz(tar_bytes([okm(), member("fine.py", b"evil", pax_headers={"path": "../evil.py"})])))
write("pax_path_absolute.tar.gz", gz(tar_bytes([okm(), member("fine.py", b"evil", pax_headers={"path": "/etc/cron.d/x"})])))
# A pax name that claims UTF-8 but is not.
def pax_record(key, value):
    body = b" " + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return str(n).encode() + body
recs = pax_record(b"path", b"caf\xe9.py")
px = tarfile.TarInfo("PaxHeaders/x"); px.type = tarfile.XHDTYPE; px.size = len(recs)
write("pax_bad_utf8.tar.gz", gz(px.tobuf(tarfile.USTAR_FORMAT) + recs.ljust(512, b"\0")
                                 + member("plain.py", b"abc")[0].tobuf(tarfile.USTAR_FORMAT)
                                 + b"abc".ljust(512, b"\0") + b"\0" * 1024))

# Limits.
write("files_65.tar.gz", gz(tar_bytes([member("f%02d.py" % i, b"%d\n" % i) for i in range(65)])))
write("over_1mib.tar.gz", gz(tar_bytes([member("big.bin", b"\0" * 1048577)])))
write("over_1mib_split.tar.gz", gz(tar_bytes([member("a.bin", b"a" * 1048000), member("b.bin", b"b" * 577)])))

# A gzip bomb: one entry declaring 1 TiB, followed by 4 GiB of zeros
# (about 4 MB compressed). After a full flush the compressor starts from
# scratch, so the compressed form of a 1 MiB run of zeros repeats.
def bomb(name, head):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    start = c.compress(head) + c.flush(zlib.Z_FULL_FLUSH)
    one = c.compress(b"\0" * (1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    two = c.compress(b"\0" * (1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    assert one == two
    with open(os.path.join(out, name), "wb") as f:
        f.write(start)
        for _ in range(4096):
            f.write(one)

ti = tarfile.TarInfo("bomb.bin"); ti.size = TIB; ti.mode = 0o600
bomb("bomb_entry.tar.gz", okm()[0].tobuf(tarfile.GNU_FORMAT) + okm()[1].getvalue().ljust(512, b"\0") + ti.tobuf(tarfile.GNU_FORMAT))
# The same through a GNU long-name entry declaring a 1 TiB name.
ln = tarfile.TarInfo("././@LongLink"); ln.type = tarfile.GNUTYPE_LONGNAME; ln.size = TIB
bomb("bomb_longname.tar.gz", ln.tobuf(tarfile.GNU_FORMAT))
# And through a pax header declaring 1 TiB of records.
px = tarfile.TarInfo("PaxHeaders/x"); px.type = tarfile.XHDTYPE; px.size = TIB
bomb("bomb_pax.tar.gz", px.tobuf(tarfile.GNU_FORMAT))

# Containers.
good = tar_bytes([okm()])
write("double_gzip.tar.gz", gz(gz(good)))
write("plain.tar", good)
write("gzip_not_tar.gz", gz(b"just some text, not a tar archive\n" * 40))
write("gzip_bad_flags.gz", b"\x1f\x8b\x08\xe0" + gz(good)[4:])
write("gzip_short.gz", gz(good)[:6])
write("empty.bin", b"")
write("not_gzip.txt", b"this is not a bundle\n")
write("empty_tar.tar.gz", gz(b"\0" * 1024))
write("empty_gzip.gz", gz(b""))
full = gz(tar_bytes([okm(), member("big.py", os.urandom(200000))]))
write("truncated.tar.gz", full[: len(full) // 2])

# Bundles as they are written, each with one byte of a header or of the
# space between entries changed; in half of them the header's checksum
# is made to hold again.
import random
rng = random.Random(7)
base_tar = tar_bytes([member("n" * 120 + ".py", b"long\n"), member("main.py", b"print(1)\n"),
                      member("requirements.txt", b"")], fmt=tarfile.GNU_FORMAT)
for i in range(400):
    t = bytearray(base_tar)
    block = rng.randrange(len(t) // 512)
    at = block * 512 + (rng.randrange(512) if rng.random() < 0.7 else rng.choice(
        [156, 124, 130, 134, 135, 257, 262, 263, 345, 0, 99, 157, 265]))
    t[at] = rng.choice([0, 32, 48, 55, 56, 76, 120, 103, 49, 50, 53, 83, 255, 0x2f, rng.randrange(256)])
    if i % 2:
        start = block * 512
        t[start:start + 512] = checksum(t[start:start + 512])
    write("mutated_%03d.tar.gz" % i, gz(bytes(t)))
write("trailing_member.tar.gz", gz(base_tar) + gz(base_tar))
write("trailing_bytes.tar.gz", gz(base_tar) + b"junk")
write("after_end_marker.tar.gz", gz(base_tar + member("late.py", b"x")[0].tobuf(tarfile.GNU_FORMAT) + b"x".ljust(512, b"\0")))
write("ustar_prefix.tar.gz", gz(tar_bytes([member("d" * 90 + "/" + "e" * 90 + ".py", b"x")], fmt=tarfile.USTAR_FORMAT)))
)PY";

// The generated archives are shared by the tests through a static pointer, since making them takes
// a Python run that also writes 400 mutated bundles and three bombs of 4096 compressed runs each.
// Tests must treat the folder as read-only: a file added to it would become one more input of the
// last test, which walks the folder.
class UnpackFilesTest : public testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. The steps depend on each
  // other: the script file and the output folder have to exist before the command runs.
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is created when the suite starts and removed when it
    // ends, not during static initialization and destruction.
    dir_ = new TempDir();
    // The script lies next to the "archives" folder, not in it, because the last test takes each
    // file of that folder for an archive.
    std::string script = dir_->file("archives.py");
    ASSERT_TRUE(base::WriteFile(script, kArchiveScript, 0600));
    std::string out = dir_->file("archives");
    // The script opens its output files directly and creates no folder, so this one must be there
    // first.
    ASSERT_TRUE(base::MkdirAll(out, 0700));
    // The output folder becomes sys.argv[1] of the script. Both paths are quoted because they are
    // pasted into a command line.
    auto r = runCommand("python3 " + shellQuote(script) + " " + shellQuote(out));
    // The script checks itself with assert, for instance that two flushed runs of zeros compress
    // to the same bytes. A failed assert ends Python with a nonzero code and shows up here, before
    // a test can read an incomplete set of archives.
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Runs after the last test of the suite; the pointer is reset so that it does not dangle.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Returns the raw bytes of one generated archive. ASSERT macros cannot be used in a function
  // that returns a value, so a file that cannot be read is recorded with EXPECT and the caller
  // goes on with an empty string. The record matters: empty input is itself a case of the refusal
  // table (empty.bin), so a lost file could otherwise pass for an expected refusal.
  static std::string archive(std::string_view name) {
    auto data = base::ReadFile(base::JoinPath(dir_->file("archives"), name));
    EXPECT_TRUE(data) << name;
    return data ? *data : std::string();
  }

  static TempDir* dir_;
};
// Null until SetUpTestSuite has run, so archive() must not be called during static initialization.
TempDir* UnpackFilesTest::dir_ = nullptr;

// False positive of GCC 12: it takes the inlined copy of a long
// std::string + ".py" for a write past the short-string buffer, and
// reports some of it at the test's closing brace, so the pragma spans the
// whole test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST_F(UnpackFilesTest, AcceptsForeignBundles) {
  // Mirrors what the script writes into accept_64: number 7 becomes "f07.py" with the content
  // "7\n". Sixty-four files are the most a bundle may hold; the refusal table has the same archive
  // with one more.
  Files sixtyFour;
  for (int i = 0; i < 64; i++) sixtyFour[fmt::format("f{:02}.py", i)] = fmt::format("{}\n", i);
  // Each case gives the full expected contents. accept_1mib sits exactly on the size limit:
  // 1048000 + 576 = 1048576 bytes. The two accented names differ on purpose: one arrives as the
  // UTF-8 pair c3 a9, the other as the single raw byte e9, which must come through unchanged. In
  // the override case the header's own name contains "..", but the pax name replaces it, so only
  // "renamed.py" is judged.
  struct Case {
    std::string file;
    Files want;
  } cases[] = {
      {"accept_pax.tar.gz", {{"main.py", "x = 1\n"}, {".env", "A=1\n"}, {"caf\xc3\xa9.py", "# accented\n"}}},
      {"accept_64.tar.gz", sixtyFour},
      {"accept_1mib.tar.gz", {{"a.txt", std::string(1048000, 'a')}, {"b.txt", std::string(576, 'b')}}},
      {"accept_gnu_longname.tar.gz", {{std::string(150, 'n') + ".py", "long\n"}}},
      {"accept_pax_binary_name.tar.gz", {{"caf\xe9.py", "x"}}},
      {"accept_pax_safe_override.tar.gz", {{"renamed.py", "safe\n"}}},
  };
  for (const auto& c : cases) {
    auto got = UnpackFiles(archive(c.file));
    // Fatal, because the next line reads the value, which a refused archive does not have.
    ASSERT_TRUE(got) << c.file << ": " << got.error().message();
    // The maps are compared as a whole, so a missing file, an extra one or a changed byte fails
    // the case.
    EXPECT_EQ(*got, c.want) << c.file;
  }
}
#pragma GCC diagnostic pop

// A refusal covers the whole archive: many of these begin with the valid entry ok.py, and still no
// files may come back.
TEST_F(UnpackFilesTest, RefusesHostileArchives) {
  // The expected messages are mostly raw strings, so backslashes stand for themselves: the tab
  // case expects a backslash and a "t" between the letters, and the backslash case expects the
  // character doubled, as the message quotes names in escaped form. The size limit applies to the
  // sum of the entries: over_1mib_split holds 1048000 + 577 = 1048577 bytes, one too many, though
  // each file alone would fit. The folder appears as "sub/" because tarfile adds the slash to
  // directory names.
  struct Case {
    std::string file;
    std::string message;
    bool prefix = false;  // the rest of the message is the library's
  } cases[] = {
      // Entries that are not regular files, after a good one.
      {"symlink.tar.gz", R"(bundlestore: archive entry "link" is not a regular file)"},
      {"symlink_out.tar.gz", R"(bundlestore: archive entry "passwd" is not a regular file)"},
      {"hardlink.tar.gz", R"(bundlestore: archive entry "hard" is not a regular file)"},
      {"folder.tar.gz", R"(bundlestore: archive entry "sub/" is not a regular file)"},
      {"fifo.tar.gz", R"(bundlestore: archive entry "pipe" is not a regular file)"},
      {"chardev.tar.gz", R"(bundlestore: archive entry "null" is not a regular file)"},
      {"sparse_gnu.tar.gz", R"(bundlestore: archive entry "sparse.bin" is not a regular file)"},
      {"sparse_gnu_hidden.tar.gz", R"(bundlestore: archive entry "sparse.bin" is not a regular file)"},
      {"sparse_pax01.tar.gz", R"(bundlestore: archive entry "sparse.bin" is not a regular file)"},
      {"sparse_pax10.tar.gz", R"(bundlestore: archive entry "sparse.bin" is not a regular file)"},
      // Names.
      {"duplicate.tar.gz", R"(bundlestore: archive has duplicate entry "a.txt")"},
      {"dotdot.tar.gz", R"(bundlestore: archive entry "../x" is not a safe filename)"},
      {"absolute.tar.gz", R"(bundlestore: archive entry "/tmp/evil" is not a safe filename)"},
      {"nested.tar.gz", R"(bundlestore: archive entry "sub/x.py" is not a safe filename)"},
      {"backslash.tar.gz", R"(bundlestore: archive entry "..\\x" is not a safe filename)"},
      {"tab.tar.gz", R"(bundlestore: archive entry "a\tb" is not a safe filename)"},
      {"pax_path_evil.tar.gz", R"(bundlestore: archive entry "../evil.py" is not a safe filename)"},
      {"pax_path_absolute.tar.gz", R"(bundlestore: archive entry "/etc/cron.d/x" is not a safe filename)"},
      {"pax_bad_utf8.tar.gz", "bundlestore: read tar: ", true},
      // Limits.
      {"files_65.tar.gz", "bundlestore: archive has more than 64 files"},
      {"over_1mib.tar.gz", "bundlestore: archive exceeds 1048576 uncompressed bytes"},
      {"over_1mib_split.tar.gz", "bundlestore: archive exceeds 1048576 uncompressed bytes"},
      {"bomb_entry.tar.gz", "bundlestore: archive exceeds 1048576 uncompressed bytes"},
      {"bomb_longname.tar.gz", "bundlestore: read tar: ", true},
      {"bomb_pax.tar.gz", "bundlestore: read tar: ", true},
      // Containers.
      {"double_gzip.tar.gz", "bundlestore: read tar: ", true},
      {"gzip_not_tar.gz", "bundlestore: read tar: ", true},
      {"plain.tar", "bundlestore: open gzip: gzip: invalid header"},
      {"not_gzip.txt", "bundlestore: open gzip: gzip: invalid header"},
      {"gzip_bad_flags.gz", "bundlestore: open gzip: gzip: invalid header"},
      {"gzip_short.gz", "bundlestore: open gzip: gzip: truncated header"},
      {"empty.bin", "bundlestore: open gzip: gzip: truncated header"},
      {"empty_tar.tar.gz", "bundlestore: archive contained no files"},
      {"empty_gzip.gz", "bundlestore: archive contained no files"},
      {"truncated.tar.gz", R"(bundlestore: read entry "big.py": )", true},
  };
  for (const auto& c : cases) {
    // A monotonic clock, so that a change of the system time cannot distort the measurement. The
    // interval includes reading the archive from disk.
    auto start = std::chrono::steady_clock::now();
    auto got = UnpackFiles(archive(c.file));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The text after the macro is evaluated only when the assertion fails, that is when got holds
    // files, so calling size() on it is valid there.
    ASSERT_FALSE(got) << c.file << " unpacked to " << got->size() << " files";
    // Where the message ends in text from a library, only our part in front is compared, since the
    // wording behind it may differ between library versions.
    if (c.prefix) {
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.message)) << c.file << ": " << got.error().message();
      // A bare "read tar: " would satisfy the prefix check; the message has to be longer, so at
      // least something of the cause follows.
      EXPECT_GT(got.error().message().size(), c.message.size()) << c.file << ": the cause is missing";
    } else {
      EXPECT_EQ(got.error().message(), c.message) << c.file;
    }
    // The bombs hold 4 GiB of zeros behind a 1 TiB declaration: inflating
    // them whole would take many seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << c.file;
  }
}

// The cause of a wrapped failure stays reachable for the callers' own
// wrapping.
TEST_F(UnpackFilesTest, KeepsTheCauseInTheChain) {
  // A tar without its gzip layer is refused with "bundlestore: open gzip: gzip: invalid header".
  // Unwrapping must give the inner error alone, without the text put in front of it.
  auto got = UnpackFiles(archive("plain.tar"));
  ASSERT_FALSE(got);
  auto cause = got.error().Unwrap();
  // Checked first, so that a lost cause fails here and not as a mismatch of texts below.
  ASSERT_FALSE(cause.empty());
  EXPECT_EQ(cause.message(), "gzip: invalid header");
}

// What GNU tar itself writes unpacks, and what we pack GNU tar reads back
// into the same files (the other direction is in pack_test).
// False positive of GCC 12: it takes the inlined copy of a long
// std::string + ".py" for a write past the short-string buffer, and
// reports some of it at the test's closing brace, so the pragma spans the
// whole test.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST_F(UnpackFilesTest, ReadsGnuTarOutput) {
  // A folder of its own, since files written into the shared one would become inputs of the
  // comparison test.
  TempDir dir;
  std::string src = dir.file("src");
  ASSERT_TRUE(base::MkdirAll(src, 0700));
  // Besides an ordinary file there is an empty one, which must come back as an entry with no
  // content, and a name of 120 + 3 = 123 characters. That is more than the 100 bytes of a tar
  // header's name field, so GNU tar has to write a separate long-name entry.
  Files files{{"main.py", "print(1)\n"}, {"requirements.txt", ""}, {std::string(120, 'x') + ".py", "long"}};
  for (const auto& [name, content] : files) ASSERT_TRUE(base::WriteFile(base::JoinPath(src, name), content, 0644));
  std::string bundle = dir.file("b.tar.gz");
  // With -C the tar command enters the source folder first, so the entries carry bare file names;
  // a name with a folder part would be refused. Naming the files one by one also keeps an entry
  // for the folder out of the archive, and --format=gnu makes the result independent of the
  // default format tar was built with.
  auto r = runCommand("tar --format=gnu -czf " + shellQuote(bundle) + " -C " + shellQuote(src) +
                      " main.py requirements.txt " + std::string(120, 'x') + ".py");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto data = base::ReadFile(bundle);
  ASSERT_TRUE(data);
  auto got = UnpackFiles(*data);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, files);

  // GNU tar's default for a folder argument adds the folder entry itself.
  r = runCommand("tar -czf " + shellQuote(bundle) + " -C " + shellQuote(dir.path()) + " src");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  data = base::ReadFile(bundle);
  ASSERT_TRUE(data);
  got = UnpackFiles(*data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(bundlestore: archive entry "src/" is not a regular file)");
}
#pragma GCC diagnostic pop

// The zlib-only reader takes what bundle writers write and declines the
// rest: whatever it accepts, libarchive reads into the same files; every
// archive libarchive refuses, it declines, so the refusals above are
// libarchive's whichever reader comes first.
TEST_F(UnpackFilesTest, PlainReaderAgreesWithLibarchive) {
  // The folder is listed in no particular order, and nothing below depends on one. The list holds
  // the hand-made archives of the other tests as well as the 400 mutated bundles. Those come from
  // a fixed random seed, and the odd-numbered ones have their header checksum recomputed, so that
  // a changed field gets past the checksum and reaches the later checks.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_->file("archives")))
    names.push_back(e.path().filename().string());
  // Counts how often the zlib-only reader accepted and declined, to show afterwards that the loop
  // really compared something.
  size_t plain = 0, declined = 0;
  for (const auto& name : names) {
    std::string data = archive(name);
    auto fast = readPlainBundle(data);
    // Runs for declined archives too. Its answer is not looked at in that case, but the call still
    // has to return on each of the mutated inputs.
    auto slow = unpackArchive(data);
    // Declining is always allowed in this loop and says nothing about the archive itself; which
    // archives must not be declined is settled further down.
    if (!fast) {
      declined++;
      continue;
    }
    plain++;
    // This is the rule in its strict direction: an archive that libarchive refuses must never be
    // accepted by the zlib-only reader. Fatal, as the next line reads both values.
    ASSERT_TRUE(slow) << name << ": read with zlib, refused by libarchive: " << slow.error().message();
    EXPECT_EQ(*fast, *slow) << name;
  }
  // Both kinds occur among the mutations.
  EXPECT_GT(plain, 50u);
  // If the reader declined everything, the loop would pass without one comparison; if it accepted
  // everything, its refusals would go untested. The bounds are loose so that a change in the
  // script's mutations does not upset them.
  EXPECT_GT(declined, 50u);

  // The counts alone would not notice a reader that has become needlessly picky. These must be
  // read without libarchive: the largest allowed number of files, the largest allowed size, and a
  // name that needs a GNU long-name entry.
  for (const char* name : {"accept_64.tar.gz", "accept_1mib.tar.gz", "accept_gnu_longname.tar.gz"}) {
    EXPECT_TRUE(readPlainBundle(archive(name))) << name << " went to libarchive";
  }
  // These have to be left to the other reader: data after the first gzip member or after the tar
  // end marker, a name split over the ustar prefix field, pax headers, an oversized entry and a
  // cut stream. Being declined here is not a refusal by the package: accept_pax is unpacked by
  // UnpackFiles in the first test.
  for (const char* name : {"trailing_member.tar.gz", "trailing_bytes.tar.gz", "after_end_marker.tar.gz",
                           "ustar_prefix.tar.gz", "accept_pax.tar.gz", "bomb_entry.tar.gz", "truncated.tar.gz"}) {
    EXPECT_FALSE(readPlainBundle(archive(name))) << name << " was read with zlib alone";
  }
  // What we pack, the other writer of bundles.
  Files files{{"main.py", "print(1)\n"}, {"requirements.txt", ""}, {std::string(150, 'x') + ".py", "long"}};
  // Our own packer must stay within what the zlib-only reader understands, including for an empty
  // file and for a name of 153 characters. A change to the format PackFiles writes has to keep
  // this round trip working.
  auto packed = PackFiles(files);
  ASSERT_TRUE(packed);
  // Called directly and not through UnpackFiles, so that a result from libarchive cannot stand in
  // for this reader's.
  auto read = readPlainBundle(*packed);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, files);
}

}  // namespace
}  // namespace bundlestore
