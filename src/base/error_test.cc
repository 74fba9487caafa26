#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

struct StoreReply {
  int status;
};
struct Challenge {
  std::string realm;
};

TEST(Error, IsFollowsTheChainByIdentityNotText) {
  Error inner = Errorf("qel: read config: {}", ErrNotExist);
  Error mid = Wrapf(Wrapf(ErrNotExist, "open /x: {}", ErrNotExist), "qel: load: {}", "open /x");
  Error outer = Wrapf(mid, "qel: flow member {} ({}): {}", 2, "a/b", mid);

  EXPECT_TRUE(outer.Is(ErrNotExist));
  EXPECT_TRUE(outer.Is(mid));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(mid.Is(outer)) << "a cause is not its wrapper";
  EXPECT_FALSE(outer.Is(ErrExist));
  EXPECT_EQ(outer.message(), "qel: flow member 2 (a/b): qel: load: open /x");

  // The same text is not the same error.
  EXPECT_FALSE(inner.Is(ErrNotExist)) << "Errorf makes a new error even when its text names the sentinel";
  Error lookalike = Error::New("file does not exist");
  EXPECT_EQ(lookalike.message(), ErrNotExist.message());
  EXPECT_FALSE(lookalike.Is(ErrNotExist));
  EXPECT_FALSE(ErrNotExist.Is(lookalike));
}

TEST(Error, UnwrapWalksDownToTheSentinelAndThenEmpty) {
  Error e = Wrapf(Wrapf(ErrCanceled, "b: {}", ErrCanceled), "a: b: {}", ErrCanceled);
  EXPECT_EQ(e.Unwrap().message(), "b: context canceled");
  EXPECT_TRUE(e.Unwrap().Unwrap().Is(ErrCanceled));
  EXPECT_FALSE(e.Unwrap().Unwrap().Unwrap());
  EXPECT_TRUE(e.Unwrap().Unwrap().Unwrap().empty());
}

TEST(Error, AsFindsPayloadsThroughWrapsAndKeepsTheirCause) {
  Error reply = Error::WithPayload("store: 404 not found", StoreReply{404}, &ErrNotExist);
  Error wrapped = Wrapf(Wrapf(reply, "qel: download: {}", reply), "qel: install a/b: {}", "x");

  ASSERT_NE(wrapped.As<StoreReply>(), nullptr);
  EXPECT_EQ(wrapped.As<StoreReply>()->status, 404);
  EXPECT_EQ(wrapped.As<Challenge>(), nullptr);
  EXPECT_TRUE(wrapped.Is(ErrNotExist)) << "the payload node keeps its cause in the chain";
  EXPECT_TRUE(wrapped.Is(reply));

  // Two payloads of one type: the outermost wins; other types are still found.
  Error challenge = Error::WithPayload("auth: challenge", Challenge{"orvel"}, &wrapped);
  Error again = Error::WithPayload("retry: 503", StoreReply{503}, &challenge);
  EXPECT_EQ(again.As<StoreReply>()->status, 503);
  EXPECT_EQ(again.As<Challenge>()->realm, "orvel");
  EXPECT_EQ(Wrapf(again, "x").As<StoreReply>()->status, 503);

  // Copies share the same identity and payload.
  Error copy = again;
  EXPECT_TRUE(copy.Is(again));
  EXPECT_EQ(copy.As<StoreReply>(), again.As<StoreReply>());
  EXPECT_EQ(Error().As<StoreReply>(), nullptr);
}

TEST(Error, PathErrorsReadAsGoAndWrapTheSentinels) {
  struct Case {
    int errnum;
    std::string want;
    bool not_exist;
    bool exist;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory", true, false},
      {EEXIST, "open /x/y: file exists", false, true},
      {EACCES, "open /x/y: permission denied", false, false},
      {ENOTDIR, "open /x/y: not a directory", false, false},
      {EISDIR, "open /x/y: is a directory", false, false},
  };
  for (const auto& c : cases) {
    Error e = PathError("open", "/x/y", c.errnum);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.Is(ErrNotExist), c.not_exist) << c.want;
    EXPECT_EQ(e.Is(ErrExist), c.exist) << c.want;
    // Identity survives further wrapping.
    EXPECT_EQ(Wrapf(e, "qel: read: {}", e).Is(ErrNotExist), c.not_exist) << c.want;
  }
  Error sys = SysError("pipe", ENOENT);
  EXPECT_EQ(sys.message(), "pipe: no such file or directory");
  EXPECT_TRUE(sys.Is(ErrNotExist));
  EXPECT_EQ(ErrnoText(EPERM), "operation not permitted");
}

TEST(Error, FormatsAsItsMessageAndTravelsInResults) {
  Error e = Wrapf(ErrTooLarge, "body: {}", ErrTooLarge);
  EXPECT_EQ(fmt::format("[{}]", e), "[body: file too large]");
  Result<int> r = Fail(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge));
  Status s = Fail(Wrapf(r.error(), "outer: {}", r.error()));
  EXPECT_TRUE(s.error().Is(ErrTooLarge));
  EXPECT_EQ(s.error().message(), "outer: body: file too large");
}

}  // namespace
}  // namespace base
