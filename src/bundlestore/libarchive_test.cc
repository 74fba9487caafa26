/*
 * Exercises how libarchive gets loaded at run time. One test asks for a library that does not
 * exist and for one without the archive functions, and compares the error texts. The other unpacks
 * a freshly packed bundle along both reading paths and watches when the library appears in the
 * process.
 */
#include <gtest/gtest.h>

#include "bundlestore/bundlestore.h"
#include "bundlestore/internal.h"
#include "bundlestore/libarchive_internal.h"
#include "platform/shared_library.h"

namespace bundlestore {
namespace {

TEST(Libarchive, AMissingLibraryOrFunctionIsAClearError) {
  auto missing = openArchive("libarchive-not-installed.so.13");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("libarchive could not be loaded: libarchive-not-installed.so.13"))
      << missing.error().message();

  // libc does load but exports no archive functions, so this reaches the symbol lookup rather than
  // the load failure above.
  auto wrong = openArchive("libc.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "libarchive could not be loaded: libc.so.6: undefined symbol: archive_read_new");
}

// A bundle as it is written is read with zlib alone; libarchive is opened
// by the first archive that needs it.
TEST(Libarchive, IsOpenedByTheFirstArchiveThatNeedsItNotByLinking) {
  // The prior state is recorded, not assumed false, since an earlier test in this process may have
  // loaded the library.
  bool before = platform::LibraryLoaded(kArchiveLibrary);
  auto bundle = PackFiles({{"main.py", "def run(inputs):\n    return {}\n"}});
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto files = UnpackFiles(*bundle);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->at("main.py"), "def run(inputs):\n    return {}\n");
  EXPECT_EQ(platform::LibraryLoaded(kArchiveLibrary), before);
  // Calling unpackArchive directly skips the zlib-only reader, so the same bytes now go through
  // libarchive.
  auto again = unpackArchive(*bundle);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *files);
  EXPECT_TRUE(platform::LibraryLoaded(kArchiveLibrary));
  auto a = Archive();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, *Archive());
}

}  // namespace
}  // namespace bundlestore
