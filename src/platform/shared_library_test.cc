#include "platform/shared_library.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SharedLibrary, BindsFunctionsByName) {
  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  EXPECT_EQ(libc->name(), "libc.so.6");
  decltype(&::getpid) pid = nullptr;
  ASSERT_TRUE(libc->Bind(pid, "getpid"));
  EXPECT_EQ(pid(), ::getpid());
}

TEST(SharedLibrary, FailuresNameTheLibraryAndTheSymbol) {
  auto missing = SharedLibrary::Open("libnot-a-library-here.so.7");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("libnot-a-library-here.so.7"), std::string::npos)
      << missing.error().message();

  auto libc = SharedLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  void (*fn)() = nullptr;
  auto st = libc->Bind(fn, "no_such_function_in_libc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "libc.so.6: undefined symbol: no_such_function_in_libc");
  EXPECT_EQ(fn, nullptr);
}

TEST(LibraryLoaded, SeesWhatIsMappedAndNothingElse) {
  EXPECT_TRUE(LibraryLoaded("libc.so.6"));
  EXPECT_FALSE(LibraryLoaded("libnot-a-library-here.so.7"));
  // A library nothing here links becomes mapped once opened.
  if (!LibraryLoaded("libdl.so.2")) {
    ASSERT_TRUE(SharedLibrary::Open("libdl.so.2"));
    EXPECT_TRUE(LibraryLoaded("libdl.so.2"));
  }
}

}  // namespace
}  // namespace platform
