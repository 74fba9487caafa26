/*
 * Checks how a command's store address and token are picked from the global flags, the environment
 * and the saved configuration. The tests share a fixture with a temporary home: a test saves a
 * configuration, sets variables or flags on top of it, then calls the function again to see which
 * source wins. Address choice without sign-in comes first, then authTarget with its refusals, and
 * last the two clients built on these choices.
 */
#include "cmd/qel/clients.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "qel/home/config.h"
#include "testsupport/env_testing.h"
#include "testsupport/home_testing.h"

namespace qelcli {
namespace {

class ClientsTest : public ::testing::Test {
 protected:
  // The public store as the last resort, not the test home's stand-in.
  void SetUp() override {
    // A token inherited from the shell running the tests would count as a sign-in and make
    // NoSignInAtAll fail.
    env_.Unset("QEL_TOKEN");
    env_.Unset(qel::kFallbackStoreTestEnv);
  }
  // Stores both values exactly as given, so stray slashes and blanks reach the code under test. A
  // failed ASSERT_TRUE leaves only this helper; the calling test still runs on.
  void save(std::string url, std::string token) {
    qel::Config c;
    c.APIBaseURL = std::move(url);
    c.Token = std::move(token);
    c.Email = "me@example.com";
    ASSERT_TRUE(c.Save());
  }

  // Must stay declared before home_, whose initialiser reads its path; members are initialised in
  // order of declaration.
  testsupport::TempHome tempHome_;
  testsupport::ScopedEnv env_;
  std::string home_ = tempHome_.path();
  GlobalFlags globals_;  // the global flags the calls see
};

TEST_F(ClientsTest, NormalizeURL) {
  EXPECT_EQ(normalizeURL("  https://a.example///  "), "https://a.example");
  EXPECT_EQ(normalizeURL("https://a.example/x/"), "https://a.example/x");
  EXPECT_EQ(normalizeURL(" / "), "");
}

TEST_F(ClientsTest, ServerURLPrecedence) {
  EXPECT_EQ(serverURL(globals_), "https://store.orvel.dev");
  // An empty token does not matter here: the saved address counts for commands without sign-in.
  save("https://saved.example/", "");
  EXPECT_EQ(serverURL(globals_), "https://saved.example");
  env_.Set("QEL_API_URL", "https://env.example/");
  EXPECT_EQ(serverURL(globals_), "https://env.example");
  globals_.url = " https://flag.example/ ";
  EXPECT_EQ(serverURL(globals_), "https://flag.example");
  // A flag of only blanks names no store.
  globals_.url = "  ";
  EXPECT_EQ(serverURL(globals_), "https://env.example");
}

TEST_F(ClientsTest, NoSignInAtAll) {
  auto c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(qel::ErrNotSignedIn));
}

TEST_F(ClientsTest, SavedSignIn) {
  save("https://a.example/", " tok ");
  auto c = authTarget(globals_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->url, "https://a.example");
  EXPECT_EQ(c->token, "tok");
  EXPECT_EQ(c->email, "me@example.com");
  // A blank QEL_API_URL does not count; the same store by another spelling
  // is the same store.
  env_.Set("QEL_API_URL", "   ");
  EXPECT_TRUE(authTarget(globals_));
  env_.Set("QEL_API_URL", "https://a.example//");
  EXPECT_TRUE(authTarget(globals_));
}

TEST_F(ClientsTest, SavedTokenIsNotSentToAnotherStore) {
  save("https://a.example", "tok");
  const std::string refusal =
      "refusing to send the token saved for https://a.example to https://b.example — pass --token (or set "
      "QEL_TOKEN) for that store";

  env_.Set("QEL_API_URL", "https://b.example/");
  auto c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), refusal);

  // The same token passed explicitly is still the saved one.
  env_.Set("QEL_TOKEN", " tok ");
  // Tokens are compared after trimming, so " tok " becomes "tok" and matches the saved one.
  c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), refusal);

  // The refusal covers only the saved token; a different one may go to b.example.
  env_.Set("QEL_TOKEN", "other");
  c = authTarget(globals_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->url, "https://b.example");
  EXPECT_EQ(c->token, "other");

  // The global flags win over the environment.
  globals_.url = "https://c.example/";
  globals_.token = " flagtok ";
  c = authTarget(globals_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->url, "https://c.example");
  EXPECT_EQ(c->token, "flagtok");

  // QEL_TOKEN still holds "other", but the flag outranks it, and its value equals the saved token,
  // so the refusal returns, now naming c.example.
  globals_.token = "tok";
  c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "refusing to send the token saved for https://a.example to https://c.example — pass --token (or set "
            "QEL_TOKEN) for that store");
}

TEST_F(ClientsTest, SavedTokenWithoutAddressIsRefusedEverywhere) {
  // With no address saved, the public store is chosen but does not match, hence the gap after
  // "saved for" in the message.
  save("", "tok");
  auto c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "refusing to send the token saved for  to https://store.orvel.dev — pass --token (or set QEL_TOKEN) for "
            "that store");
  env_.Set("QEL_TOKEN", "fresh");
  c = authTarget(globals_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://store.orvel.dev");
}

TEST_F(ClientsTest, TokenFromEnvironmentWithoutSavedSignIn) {
  // A blank variable counts as no token.
  env_.Set("QEL_TOKEN", "  ");
  EXPECT_FALSE(authTarget(globals_));
  env_.Set("QEL_TOKEN", "envtok");
  env_.Set("QEL_API_URL", "http://127.0.0.1:9/");
  auto c = authTarget(globals_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "http://127.0.0.1:9");
  EXPECT_EQ(c->token, "envtok");
}

TEST_F(ClientsTest, UnreadableConfigurationIsReturned) {
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home_, "config.json"), "{not json", 0600));
  // A usable token is at hand, yet the load error must still win: only a missing configuration is
  // tolerated, not a broken one.
  env_.Set("QEL_TOKEN", "envtok");
  auto c = authTarget(globals_);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(qel::ErrNotSignedIn));
  EXPECT_TRUE(c.error().message().starts_with("qel: parse config ")) << c.error().message();
}

TEST_F(ClientsTest, ClientsCarryTheChosenStoreAndToken) {
  save("https://a.example/", "tok");
  // The anonymous client never carries the saved token.
  qel::Client anon = anonClient(globals_);
  EXPECT_EQ(anon.BaseURL, "https://a.example");
  EXPECT_EQ(anon.Token, "");
  // The anonymous client may follow the flag to any store, as it has no token to withhold.
  globals_.url = "http://127.0.0.1:9/";
  anon = anonClient(globals_);
  EXPECT_EQ(anon.BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(anon.Token, "");

  // Another store with the saved token is refused before any client exists.
  auto refused = authClient(globals_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("refusing to send the token saved for https://a.example to "
                                            "http://127.0.0.1:9"));
  // Without the flag the address falls back to the saved one, which the saved token belongs to.
  globals_.url.clear();
  auto signedIn = authClient(globals_);
  ASSERT_TRUE(signedIn) << signedIn.error().message();
  EXPECT_EQ(signedIn->BaseURL, "https://a.example");
  EXPECT_EQ(signedIn->Token, "tok");
}

}  // namespace
}  // namespace qelcli
