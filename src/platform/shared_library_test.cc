#include "platform/shared_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"

namespace {
// What the library that calls back on load met when it opened a library
// in turn: the error's text, or "" once it was opened.
std::optional<std::string> g_nested_open;
}  // namespace

extern "C" void platformTestOnLoad() {
  auto lib = platform::SharedLibrary::Open("libz.so.1");
  g_nested_open = lib ? "" : lib.error().message();
}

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

TEST(SharedLibrary, OpensAnImageHeldInMemory) {
  // A real library's file, read into memory: its functions work, and the
  // libraries it needs are found as for a file.
  auto image = base::ReadFile("/lib/x86_64-linux-gnu/libyaml-0.so.2");
  ASSERT_TRUE(image) << image.error().message();
  auto lib = SharedLibrary::OpenImage("yaml-image", *image);
  ASSERT_TRUE(lib) << lib.error().message();
  EXPECT_EQ(lib->name(), "yaml-image");
  const char* (*version)() = nullptr;
  ASSERT_TRUE(lib->Bind(version, "yaml_get_version_string"));
  EXPECT_STRNE(version(), "");

  // Bytes that are no library: the error names the image.
  for (std::string_view bad : {std::string_view(""), std::string_view("not an ELF file at all")}) {
    auto refused = SharedLibrary::OpenImage("broken-image", bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("broken-image: ")) << refused.error().message();
  }
}

TEST(SharedLibrary, AConstructorMayOpenALibraryInTurn) {
  // The opened library's constructor, inside the loader, opens another
  // library through Open: nothing held across the first open may stop the
  // second. On a thread of its own, so that a hang fails the test.
  auto opened = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = opened->get_future();
  std::thread([opened] {
    auto lib = SharedLibrary::Open(ORVEL_CALLS_BACK_ON_LOAD);
    opened->set_value(lib ? "" : lib.error().message());
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "opening a library from a library's constructor hangs";
  EXPECT_EQ(done.get(), "");
  ASSERT_TRUE(g_nested_open.has_value()) << "the constructor did not run";
  EXPECT_EQ(*g_nested_open, "");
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
