/*
 * Tests sign-in at three levels. deviceNameFor is checked as a plain function, the handlers run in
 * a served console over fakes that record their calls, and the functions of setLiveAccount run
 * against a local test store and a real config.json. Most checks read the redirect's Location,
 * since the handlers pass their outcome on in its query. The live tests use /library or /flows/new
 * as a probe of the gate: 200 means signed in, 303 means sent to the sign-in page.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/host.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/account_deps.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/settings/signin_internal.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/store_testing.h"

namespace qelconsole {
namespace {

// The first three checks pass both names in and so do not depend on the machine. The last one
// compares with a literal "linux", so it holds only where the tests run on Linux.
TEST(DeviceName, NamesTheRunningSystem) {
  EXPECT_EQ(deviceNameFor(" box \n", "linux"), "box (linux)");
  EXPECT_EQ(deviceNameFor("", "linux"), "orvel app (linux)");
  EXPECT_EQ(deviceNameFor("  ", "windows"), "orvel app (windows)");
  // The running system, not a fixed one.
  EXPECT_EQ(deviceName(), deviceNameFor(platform::HostName(), "linux"));
}

// The handlers over fake account functions that record their calls.
class SigninHandlers : public ::testing::Test {
 protected:
  // The fakes capture the fixture and read its fields on every call, so a test can change token or
  // a failure after the console is built and the next request sees it.
  DepsOf<AccountDeps> deps() {
    DepsOf<AccountDeps> d;
    d.Session = [this] {
      qel::Config c;
      // Only the token is filled in; left empty, it stands for being signed out.
      c.Token = token;
      return c;
    };
    d.SignInStart = [this](const base::Context&, const std::string& email) -> base::Status {
      // Recorded before the failure is looked at, so a refused call shows up in the list too.
      calls.push_back("start " + email);
      if (startFails) return base::Fail(startFails);
      return {};
    };
    d.SignInVerify = [this](const base::Context&, const std::string& email, const std::string& code) -> base::Status {
      calls.push_back("verify " + email + " " + code);
      if (verifyFails) return base::Fail(verifyFails);
      return {};
    };
    d.SignOut = [this]() -> base::Status {
      calls.push_back("signout");
      if (signOutFails) return base::Fail(signOutFails);
      return {};
    };
    return d;
  }
  std::string token;
  std::vector<std::string> calls;
  // An empty Error tests false and lets the fake succeed; assigning one makes every later call of
  // that fake fail until it is cleared.
  base::Error startFails, verifyFails, signOutFails;
};

TEST_F(SigninHandlers, StartAndVerify) {
  ServedConsole c{deps()};
  auto start = c.fetch("POST", "/signin", kForm, "email=++Me%40Example.COM+");
  EXPECT_EQ(start.status, 303);
  EXPECT_EQ(start.header("Location"), "/signin?email=me%40example.com&sent=1");
  // The code decodes to " 123 456", a tab, a newline and "7 ", which covers blanks at both ends,
  // in the middle and of several kinds. The fake must be handed 1234567.
  auto verify = c.fetch("POST", "/signin/verify", kForm, "email=Me%40Example.com&code=+123+456%09%0A7+");
  EXPECT_EQ(verify.status, 303);
  EXPECT_EQ(verify.header("Location"), "/");
  // Checks what the handlers passed on, which the redirects alone would not show. It comes before
  // the failing calls below, which add to the same list.
  EXPECT_EQ(calls, (std::vector<std::string>{"start me@example.com", "verify me@example.com 1234567"}));

  // Failures keep the form they came from, with the store's words or the
  // connection sentence.
  startFails = base::Error::New("qel: request /v1/auth/email/start: connection refused");
  // This error does not hold the store's own words, so the raw text must not reach the user and
  // the connection sentence takes its place. No sent key is set, which brings back the e-mail
  // form.
  auto failedStart = c.fetch("POST", "/signin", kForm, "email=a%40b.c");
  EXPECT_EQ(failedStart.header("Location"),
            "/signin?email=a%40b.c&flasherr=Couldn%27t+reach+the+store.+Check+your+connection+and+try+again.");
  // The message repeats the text of ErrServerRefused before the store's words; the check below
  // expects only the part after that prefix.
  verifyFails = base::Error::Wrap(qel::ErrServerRefused,
                                  std::string(qel::ErrServerRefused.message()) + ": invalid or expired code");
  // sent=1 stays in the query, so the code form is shown again. It comes after flasherr because
  // the keys are encoded in sorted order, not in the order they were set.
  auto failedVerify = c.fetch("POST", "/signin/verify", kForm, "email=a%40b.c&code=1");
  EXPECT_EQ(failedVerify.header("Location"), "/signin?email=a%40b.c&flasherr=invalid+or+expired+code&sent=1");

  // Bad forms.
  EXPECT_EQ(c.fetch("POST", "/signin", kForm, "email=%zz").status, 400);
  // A lone percent sign is a cut escape, as %zz above is one without hex digits. Parsing the form
  // fails, and the handler answers before it calls an account function.
  EXPECT_EQ(c.fetch("POST", "/signin/verify", kForm, "code=%").body, "bad form\n");
}

TEST_F(SigninHandlers, PageChoosesItsForm) {
  ServedConsole c{deps()};
  struct Case {
    const char* query;
    bool codeForm;
  };
  // The code form needs both a non-empty e-mail and sent equal to exactly 1; each of the other
  // rows breaks one of these.
  const Case cases[] = {{"", false},
                        {"?email=a%40b.c&sent=1", true},
                        {"?sent=1", false},  // no e-mail: the e-mail form
                        {"?email=a%40b.c&sent=yes", false},
                        {"?email=a%40b.c", false}};
  for (const Case& k : cases) {
    auto page = c.fetch("GET", std::string("/signin") + k.query);
    EXPECT_EQ(page.status, 200) << k.query;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // Only the code form posts to /signin/verify, so finding that action tells which form was
    // rendered.
    EXPECT_EQ(page.body.find("action=\"/signin/verify\"") != std::string::npos, k.codeForm) << k.query;
    EXPECT_NE(page.body.find("<title>sign in \u2014 orvel-store</title>"), std::string::npos);
    EXPECT_NE(page.body.find("/static/console.js"), std::string::npos);  // the heartbeat
    EXPECT_EQ(page.body.find("class=\"sidebar\""), std::string::npos);
  }
  // The error decodes to markup and must come back escaped. Without sent the e-mail form is shown,
  // with the address filled in again.
  auto err = c.fetch("GET", "/signin?flasherr=%3Cb%3Ebad%3C%2Fb%3E&email=x%40y.z");
  EXPECT_NE(err.body.find("&lt;b&gt;bad&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(err.body.find("value=\"x@y.z\""), std::string::npos);
}

TEST_F(SigninHandlers, SignOut) {
  // Makes Session report a signed-in user. The fake SignOut does not clear the token, so the
  // second request below starts from the same state as the first.
  token = "tok";
  ServedConsole c{deps()};
  auto ok = c.fetch("POST", "/signout");
  EXPECT_EQ(ok.header("Location"), "/signin");
  signOutFails = base::Error::New("qel: remove config: permission denied");
  // A failed sign-out leads back to the settings page with the cause behind a fixed prefix, not to
  // the sign-in page.
  auto failed = c.fetch("POST", "/signout");
  EXPECT_EQ(failed.status, 303);
  EXPECT_EQ(failed.header("Location"),
            "/settings?flasherr=could+not+sign+out%3A+qel%3A+remove+config%3A+permission+denied");
}

// The account functions of setLiveAccount against the local test store.
class LiveAccount : public testsupport::StoreTest {};

// Walks the whole round in order: gate closed, code asked for, wrong code, right code, sign-in
// saved, gate open, signed out, gate closed again.
TEST_F(LiveAccount, SignsInThroughTheStoreAndSavesTheToken) {
  testsupport::ScopedEnv env;
  // Directs the client to the local test store; the check on APIBaseURL further down confirms that
  // this address was saved with the sign-in.
  env.Set("QEL_API_URL", store().URL());
  // Fixes the code the test store hands out, so 987654 is right and 111111 is wrong.
  store().Admin("/_admin/email_code", {{"code", "987654"}});
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole c{account};
  EXPECT_EQ(c.fetch("GET", "/library").header("Location"), "/signin");
  EXPECT_EQ(c.fetch("POST", "/signin", kForm, "email=New%40Example.com").header("Location"),
            "/signin?email=new%40example.com&sent=1");
  auto wrong = c.fetch("POST", "/signin/verify", kForm, "email=new%40example.com&code=111111");
  EXPECT_EQ(wrong.header("Location"), "/signin?email=new%40example.com&flasherr=invalid+or+expired+code&sent=1");
  // Sets the code and asks for it again, so the right attempt does not depend on what the wrong
  // one did to the earlier code.
  store().Admin("/_admin/email_code", {{"code", "987654"}});
  c.fetch("POST", "/signin", kForm, "email=new%40example.com");
  // The code is sent as "987 654" and works only if the handler joins the two groups.
  auto right = c.fetch("POST", "/signin/verify", kForm, "email=new%40example.com&code=987+654");
  EXPECT_EQ(right.header("Location"), "/");
  auto cfg = qel::Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->APIBaseURL, store().URL());
  EXPECT_EQ(cfg->Email, "new@example.com");
  EXPECT_TRUE(cfg->Token.starts_with("tok_"));
  EXPECT_EQ(c.fetch("GET", "/library").status, 200);  // the gate reads the saved sign-in
  // The store keeps the requests it received. The last one to this path is the successful attempt,
  // and its body is JSON held as a string, which has to be parsed before the device name can be
  // compared.
  auto verifies = store().RequestsTo("/v1/auth/email/verify");
  ASSERT_FALSE(verifies.empty());
  auto body = base::Parse(verifies.back()["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["device_name"], deviceName());
  EXPECT_TRUE((*body)["device_name"].get<std::string>().ends_with(" (linux)"));
  // Signing out keeps the store address and drops the token.
  EXPECT_EQ(c.fetch("POST", "/signout").header("Location"), "/signin");
  EXPECT_EQ(c.fetch("GET", "/library").status, 303);
}

// A config.json that cannot be read: every page still leads to the
// sign-in page, which now says why and what signing in does with the
// file; the sign-in keeps the damaged file beside the new one.
TEST_F(LiveAccount, ADamagedConfigIsNamedAndKeptBySigningIn) {
  testsupport::ScopedEnv env;
  env.Set("QEL_API_URL", store().URL());
  const std::string home = qel::Home().value();
  const std::string file = base::JoinPath(home, "config.json");
  // The damaged file is written by hand before any sign-in, so the home folder has to exist first.
  ASSERT_TRUE(base::MkdirAll(home, 0700));
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole c{account};
  struct Case {
    std::string kind, text;
    bool folder = false;
  };
  // Five ways for the file not to be a configuration: no content, JSON cut off midway, bytes that
  // are not JSON, valid JSON with an array at the top, and a folder in the file's place. The
  // garbage row also holds a tag, which the escaping check below looks for.
  const Case cases[] = {
      {"empty", ""},
      {"cut", "{\n  \"api_base_url\": \"http://127.0"},
      {"garbage", "<b>\x01 not json \xff"},
      {"an array", "[\"x\"]"},
      {"a folder", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    // Each round leaves a new config.json and a kept damaged file behind. Without emptying the
    // folder, the count of kept files would grow past one.
    for (const auto& name : testsupport::Entries(home)) ASSERT_TRUE(base::RemoveAll(base::JoinPath(home, name)));
    if (k.folder) {
      ASSERT_TRUE(base::MkdirAll(file, 0700));
    } else {
      ASSERT_TRUE(base::WriteFile(file, k.text, 0600));
    }
    EXPECT_EQ(c.fetch("GET", "/library").header("Location"), "/signin");
    auto page = c.fetch("GET", "/signin");
    EXPECT_EQ(page.status, 200);
    const std::string open = "<p class=\"flash err\" id=\"config-damaged\">";
    size_t at = page.body.find(open);
    ASSERT_NE(at, std::string::npos) << page.body;
    // Cuts out the text between the opening tag and the next closing one. The tag is 41 characters
    // long, so with at = 100 and the closing tag at 300 this takes 159 characters from position
    // 141.
    std::string said = page.body.substr(at + open.size(), page.body.find("</p>", at) - at - open.size());
    // Only the start and the end are compared, because the cause in between differs with the kind
    // of damage.
    EXPECT_TRUE(base::HasPrefix(said, "config.json in the home folder is damaged (qel: ")) << said;
    EXPECT_TRUE(base::HasSuffix(said,
                                "), so this machine counts as signed out. Signing in writes a new one and keeps "
                                "the damaged file beside it as config.json.damaged-&lt;date and time&gt;."))
        << said;
    EXPECT_EQ(said.find("<b>"), std::string::npos) << said;
    // The code form says it too.
    EXPECT_NE(c.fetch("GET", "/signin?email=a%40b.c&sent=1").body.find(open), std::string::npos);

    store().Admin("/_admin/email_code", {{"code", "987654"}});
    c.fetch("POST", "/signin", kForm, "email=new%40example.com");
    auto signedIn = c.fetch("POST", "/signin/verify", kForm, "email=new%40example.com&code=987654");
    EXPECT_EQ(signedIn.header("Location"), "/");
    auto cfg = qel::Load();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Email, "new@example.com");
    std::vector<std::string> kept;
    for (const auto& name : testsupport::Entries(home))
      if (name.starts_with("config.json.damaged-")) kept.push_back(name);
    // Exactly one: the damaged file was kept, and kept once.
    ASSERT_EQ(kept.size(), 1u) << base::Join(testsupport::Entries(home), " ");
    // The damaged entry must survive as it was: a folder is still a folder, and a file has the
    // same bytes as were written.
    if (k.folder) {
      EXPECT_TRUE(base::IsDir(base::JoinPath(home, kept[0])));
    } else {
      EXPECT_EQ(testsupport::ReadAll(base::JoinPath(home, kept[0])), k.text);
    }
    EXPECT_EQ(c.fetch("GET", "/library").status, 200);
    EXPECT_EQ(c.fetch("POST", "/signout").header("Location"), "/signin");
    // Signed out, the file is whole: nothing to say.
    EXPECT_EQ(c.fetch("GET", "/signin").body.find(open), std::string::npos);
  }
}

// `orvel login` and `orvel logout` write config.json from another process,
// each by renaming a new file over it: the console's next page sees it,
// also when the page before found the sign-in unchanged.
TEST(LiveSignIn, ASignInOrSignOutByAnotherProcessIsSeenAtTheNextPage) {
  testsupport::TempHome home;
  const std::string file = base::JoinPath(home.path(), "config.json");
  auto write = [&](std::string_view token) {
    std::string text = "{\"api_base_url\":\"http://127.0.0.1:1\",\"token\":\"" + std::string(token) + "\"}";
    // The shell runs in another process, so nothing tells the console of the change; it has to
    // notice the file. Text and path stand in single quotes, so neither may contain one.
    std::string cmd = "printf '%s' '" + text + "' > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  // Waits (bounded) until the file's last change is some ticks of the file
  // system's clock old, as a sign-in made a while ago is.
  auto settle = [&] {
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // At most 2000 rounds of 5 ms, so about ten seconds before it gives up.
    for (int i = 0; i < 2000; i++) {
      struct stat st {};
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      // Takes the newer of the content and status change times and wants it more than 300 ms in
      // the past.
      if (::stat(file.c_str(), &st) == 0 && ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)) > 300'000'000) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ends only this lambda; the test is marked failed, but its body goes on.
    FAIL() << "the clock did not move";
  };
  DepsOf<AccountDeps> account;
  setLiveAccount(account);
  ServedConsole c{account};
  // Each page is asked on a new connection and again on one kept alive
  // throughout, whose thread has let earlier pages through the gate.
  httpserver::testing::Conn kept(c.port);
  // Both connections must get the same status, so a stale answer held by the long-lived one shows
  // up as a mismatch.
  auto page = [&] {
    int fresh = c.fetch("GET", "/flows/new").status;
    kept.SendRequest("GET", "/flows/new", {}, "", c.host());
    EXPECT_EQ(kept.ReadResponse().status, fresh);
    return fresh;
  };
  EXPECT_EQ(page(), 303);
  write("tok");
  EXPECT_EQ(page(), 200);
  settle();
  // Asked twice with the file settled, so the second page can rely on what the first one found.
  // The next write must still be noticed.
  EXPECT_EQ(page(), 200);
  EXPECT_EQ(page(), 200);
  write("");  // signed out
  EXPECT_EQ(page(), 303);
  settle();
  EXPECT_EQ(page(), 303);
  write("tik");  // signed in again, the file the same size
  EXPECT_EQ(page(), 200);
  settle();
  EXPECT_EQ(page(), 200);
  // A missing file counts as signed out too, even right after a page that was let through.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(page(), 303);
}

}  // namespace
}  // namespace qelconsole
