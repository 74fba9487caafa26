/*
 * Pins down how errors keep their identity, payload and text while they are wrapped, copied,
 * returned in a Result and forwarded by the try macros. Identity is asked with Is, and two errors
 * are shown to share one node by asking in both directions. The macro tests run lambdas that
 * return a Result or a Status, and use the call counter in Steps to see where control stopped.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"

namespace base {
namespace {

struct StoreReply {
  int status;
};
struct Challenge {
  std::string realm;
};

TEST(Error, IsFollowsTheChainByIdentityNotText) {
  // The sentinel is just formatted here: its text is copied, but its node isn't linked.
  Error inner = Errorf("qel: read config: {}", ErrNotExist);
  // The text of mid doesn't contain the sentinel's, so ErrNotExist can be found only through the
  // chain.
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
  // The sentinel wraps nothing, so the third Unwrap gives an empty Error, which is false as a
  // bool.
  EXPECT_FALSE(e.Unwrap().Unwrap().Unwrap());
  EXPECT_TRUE(e.Unwrap().Unwrap().Unwrap().empty());
}

TEST(Error, AsFindsPayloadsThroughWrapsAndKeepsTheirCause) {
  Error reply = Error::WithPayload("store: 404 not found", StoreReply{404}, &ErrNotExist);
  // The last text leaves out the reply's message, and As has to reach its payload two levels down.
  Error wrapped = Wrapf(Wrapf(reply, "qel: download: {}", reply), "qel: install a/b: {}", "x");

  ASSERT_NE(wrapped.As<StoreReply>(), nullptr);
  EXPECT_EQ(wrapped.As<StoreReply>()->status, 404);
  EXPECT_EQ(wrapped.As<Challenge>(), nullptr);
  EXPECT_TRUE(wrapped.Is(ErrNotExist)) << "the payload node keeps its cause in the chain";
  EXPECT_TRUE(wrapped.Is(reply));

  // Two payloads of one type: the outermost wins; other types are still found.
  Error challenge = Error::WithPayload("auth: challenge", Challenge{"orvel"}, &wrapped);
  // The chain now holds 503, the challenge, two plain wraps, 404 and the sentinel; As goes from
  // the outside in and stops at the first StoreReply.
  Error again = Error::WithPayload("retry: 503", StoreReply{503}, &challenge);
  EXPECT_EQ(again.As<StoreReply>()->status, 503);
  EXPECT_EQ(again.As<Challenge>()->realm, "orvel");
  EXPECT_EQ(Wrapf(again, "x").As<StoreReply>()->status, 503);

  // Copies share the same identity and payload.
  Error copy = again;
  EXPECT_TRUE(copy.Is(again));
  // Equal pointers: a copy shares the node, so the payload isn't duplicated.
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
  // SysError uses the same errno mapping, so leaving out the path doesn't lose the sentinel.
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

TEST(Error, WrapAppendsTheCauseOnceAndKeepsTheChain) {
  // The braces and %w show that a cause's text is appended as data and not parsed as a format
  // string.
  Error reply = Error::WithPayload("store: 404 {} not found %w", StoreReply{404}, &ErrNotExist);
  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      {Wrap(ErrNotExist, "qel: read config"), "qel: read config: file does not exist"},
      {Wrap(reply, "qel: flow member {} ({})", 2, "a/b"), "qel: flow member 2 (a/b): store: 404 {} not found %w"},
      {Wrap(Wrap(reply, "qel: download"), "qel: install {}", std::string("a/b")),
       "qel: install a/b: qel: download: store: 404 {} not found %w"},
      {Wrap(reply, "qel: {{literal}}"), "qel: {literal}: store: 404 {} not found %w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.message(), c.want);
    EXPECT_FALSE(c.got.Is(ErrExist)) << c.want;
    EXPECT_TRUE(c.got.Is(ErrNotExist)) << c.want;
  }
  // The same text as the hand-written form, and the same chain.
  Error by_hand = Wrapf(reply, "qel: flow member {} ({}): {}", 2, "a/b", reply);
  EXPECT_EQ(cases[1].got.message(), by_hand.message());
  EXPECT_TRUE(cases[1].got.Is(reply));
  // One direction alone would also hold for a wrapper of reply; both together mean the same node.
  EXPECT_TRUE(cases[1].got.Unwrap().Is(reply) && reply.Is(cases[1].got.Unwrap())) << "wraps the cause itself";
  EXPECT_FALSE(reply.Is(cases[1].got));
  EXPECT_TRUE(cases[2].got.Unwrap().Unwrap().Is(reply) && reply.Is(cases[2].got.Unwrap().Unwrap()));
  ASSERT_NE(cases[2].got.As<StoreReply>(), nullptr);
  EXPECT_EQ(cases[2].got.As<StoreReply>(), reply.As<StoreReply>()) << "the payload is the cause's own";
  EXPECT_EQ(Wrap(ErrCanceled, "x").As<StoreReply>(), nullptr);
}

TEST(Error, WithoutQuotedInputStopsBeforeTheParsersQuote) {
  // The parser's own message for an unterminated secret, and messages with
  // no quoted input at all, which come back whole.
  auto parsed = Parse(R"({"nonce": "SECRETPART)");
  ASSERT_FALSE(parsed);
  // Checked first, because without the secret in the raw message the cut below would prove
  // nothing.
  ASSERT_NE(parsed.error().message().find("SECRETPART"), std::string::npos) << parsed.error().message();
  struct Case {
    Error in;
    std::string want;
  } cases[] = {
      {parsed.error(),
       "parse error at line 1, column 22: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {Error::New("syntax error; last read: 'x'; expected value"), "syntax error"},
      {Error::New("json: cannot read array into vaultFile (an object)"),
       "json: cannot read array into vaultFile (an object)"},
      {Error::New("last read: 'x' without the separator"), "last read: 'x' without the separator"},
      {Error(), ""},
  };
  // Everything from the separator on is dropped, so "; expected value" behind the quote goes too.
  // Without the leading "; " nothing is cut.
  for (const auto& c : cases) EXPECT_EQ(WithoutQuotedInput(c.in), c.want) << c.in.message();
}

// Steps for the try macros: each counts its calls so a test sees that the
// expression runs once and that nothing after a failure runs.
struct Steps {
  int calls = 0;
  // Returned by each failing step, so a test can ask whether a forwarded failure is this very
  // node.
  Error failure = Error::New("step failed");
  Result<int> Number(bool ok) {
    ++calls;
    if (!ok) return Fail(failure);
    return 42;
  }
  Status Check(bool ok) {
    ++calls;
    if (!ok) return Fail(failure);
    return {};
  }
  // A move-only value, which gets through ORVEL_ASSIGN_OR_RETURN because the macro moves it out of
  // the Result.
  Result<std::unique_ptr<std::string>> Owned(bool ok) {
    ++calls;
    if (!ok) return Fail(failure);
    return std::make_unique<std::string>("owned");
  }
  Result<std::pair<int, std::string>> Pair(bool ok) {
    ++calls;
    if (!ok) return Fail(failure);
    return std::pair<int, std::string>(7, "seven");
  }
};

TEST(Error, TryForwardsTheFailureItselfAndRunsTheExpressionOnce) {
  for (bool ok : {true, false}) {
    Steps steps;
    bool reached = false;
    // The return type is spelled out because the macros return a std::unexpected and the last line
    // a string, from which no single type can be deduced.
    auto run = [&]() -> Result<std::string> {
      ORVEL_TRY(steps.Check(ok));
      ORVEL_TRY(steps.Number(ok));  // a value that is not needed is dropped
      reached = true;
      return std::string("done");
    };
    Result<std::string> r = run();
    EXPECT_EQ(r.has_value(), ok);
    EXPECT_EQ(reached, ok);
    // Check and Number run once each on success; a failure in Check returns before Number and
    // leaves the count at 1.
    EXPECT_EQ(steps.calls, ok ? 2 : 1);
    if (ok) {
      EXPECT_EQ(*r, "done");
    } else {
      EXPECT_EQ(r.error().message(), "step failed");
      EXPECT_TRUE(r.error().Is(steps.failure) && steps.failure.Is(r.error())) << "the same error, not a copy";
    }
  }
}

TEST(Error, AssignOrReturnDeclaresOrAssignsTheValue) {
  for (bool ok : {true, false}) {
    Steps steps;
    std::string seen;
    auto run = [&]() -> Status {
      // Each use names its temporary with __COUNTER__, so four of them can stand in one scope.
      ORVEL_ASSIGN_OR_RETURN(auto n, steps.Number(ok));
      ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<std::string> owned, steps.Owned(true));
      int again = 0;
      // With an existing variable as target, the macro ends in a plain assignment.
      ORVEL_ASSIGN_OR_RETURN(again, steps.Number(true));
      // The target is auto because the comma in std::pair<int, std::string> would split the
      // macro's arguments.
      ORVEL_ASSIGN_OR_RETURN(auto pair, steps.Pair(true));
      seen = fmt::format("{} {} {} {} {}", n, *owned, again, pair.first, pair.second);
      return {};
    };
    Status st = run();
    EXPECT_EQ(st.has_value(), ok);
    EXPECT_EQ(steps.calls, ok ? 4 : 1);
    EXPECT_EQ(seen, ok ? "42 owned 42 7 seven" : "");
    // error() may be read only from a failed Status, so ok is tested first.
    EXPECT_TRUE(ok || st.error().Is(steps.failure));
  }
}

TEST(Error, ResultConvertsLikeTheExpectedItWraps) {
  Result<std::string> r = std::string("text");
  EXPECT_EQ(r->size(), 4u);
  // Assigning a failure replaces the held string, so value_or gives the fallback.
  r = Fail(Error::New("gone"));
  EXPECT_EQ(r.value_or("fallback"), "fallback");
  std::expected<int, Error> plain = 3;
  // Compiles because the constructor from std::expected isn't explicit.
  Result<int> from_plain = plain;
  EXPECT_EQ(*from_plain, 3);
  Status st = Fail(Wrap(r.error(), "outer"));
  EXPECT_EQ(st.error().message(), "outer: gone");
}

}  // namespace
}  // namespace base
