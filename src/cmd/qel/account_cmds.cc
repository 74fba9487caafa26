// The account commands: login, logout, whoami.
#include "cmd/qel/account_cmds.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "cli/flags.h"
#include "cli/outside_text.h"
#include "cli/prompt.h"
#include "cmd/qel/clients.h"
#include "cmd/qel/commands.h"
#include "qel/home/config.h"
#include "qel/store/store_client.h"

namespace qelcli {

using base::Fail;

// Lengths are in bytes. Of a longer token the first 8 and the last 4 are shown, "abcdefghijklmnop"
// as "abcdefgh…mnop"; at 12 or fewer those two pieces would cover the whole token, so "****" is
// returned instead.
std::string maskToken(std::string_view token) {
  std::string_view t = base::TrimSpaceView(token);
  if (t.size() <= 12) return "****";
  std::string_view head = base::CutUTF8(t, 8);
  // A cut that falls inside a multi-byte character moves right past its continuation bytes
  // (10xxxxxx), which makes the tail shorter than 4 bytes. The length check above keeps the
  // subtraction from wrapping.
  size_t from = t.size() - 4;
  while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) from++;
  return std::string(head) + "…" + std::string(t.substr(from));
}

std::string cliDeviceName(std::string_view hostName) {
  std::string name = base::TrimSpace(hostName);
  if (name.empty()) name = "terminal";
  return name + " (cli)";
}

std::string cliDeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, since gethostname need not terminate a name it cuts
  // short. If the call fails, the device is called "terminal (cli)".
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return cliDeviceName("");
  return cliDeviceName(buf);
}

// Takes out white space anywhere in the code, so "123 456" becomes "123456"; blank input becomes
// "", which cmdLogin takes as no code.
std::string normalizeCode(std::string_view code) { return base::Join(base::Fields(code), ""); }

namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimSpace(v) : std::string();
}

// The store's own words for a failed sign-in call, else the error itself.
base::Error signInError(const base::Error& err) {
  std::string words = qel::ErrorMessage(err);
  if (words.empty()) return err;
  return base::Error::Wrap(err, words);
}

void printGitHubHint(std::FILE* out, std::string_view storeURL, const qel::Me& me) {
  if (me.Developer || me.IsDeveloper) return;
  fmt::print(out, "To build and share agents, link your GitHub account at {}/account.\n", storeURL);
  std::fputs("Everything else works without it.\n", out);
}

// Tries the token with Me() and saves it after that has succeeded, so a refused token leaves the
// saved sign-in as it was. The saved email is trimmed and lower-cased; the message does not use
// that form.
base::Status loginWithToken(const Invocation& inv, const std::string& storeURL, const std::string& token) {
  qel::Config probe;
  probe.APIBaseURL = storeURL;
  probe.Token = token;
  auto me = qel::NewClient(probe).Me(inv.ctx);
  if (!me) return Fail(me.error());
  qel::Config cfg;
  cfg.APIBaseURL = storeURL;
  cfg.Token = token;
  cfg.Email = base::ToLower(base::TrimSpace(me->Email));
  if (auto st = cfg.Save(); !st) return st;
  fmt::print(inv.out, "Logged in to {} as {}.\n", storeURL,
             cli::visibleLine(me->Email.empty() ? me->GitHub() : me->Email));
  printGitHubHint(inv.out, storeURL, *me);
  return {};
}

}  // namespace

// Settles the store address, then goes one of two ways: a token from any source is handed to
// loginWithToken, which ends the command; otherwise an email and a code are gathered and exchanged
// for a sign-in, which is saved before success is reported.
base::Status cmdLogin(const Invocation& inv) {
  cli::FlagSet fs("login");
  std::string url, token, email, code;
  fs.StringVar(url, "url", "", "store address; reuses the saved one (or the public orvel-store) if omitted");
  fs.StringVar(token, "token", "", "personal access token, for CI and scripts; skips the email sign-in");
  fs.StringVar(email, "email", "", "the email to sign in with (asked for if omitted)");
  fs.StringVar(code, "code", "", "the 6-digit code from the email; without it a code is sent and asked for");
  if (auto st = fs.Parse(inv.args); !st) return st;

  std::string storeURL = normalizeURL(url);
  if (storeURL.empty()) storeURL = serverURL(inv.globals);

  // The command's own flag goes before the global one, and QEL_TOKEN comes last. Once a token is
  // found, the email and code flags are not looked at.
  std::string tok = base::TrimSpace(token);
  if (tok.empty()) tok = base::TrimSpace(inv.globals.token);
  if (tok.empty()) tok = envTrimmed("QEL_TOKEN");
  if (!tok.empty()) return loginWithToken(inv, storeURL, tok);

  // Both prompts read the one buffered reader of the prompt input, so an
  // answer typed (or piped) ahead reaches the second question.
  auto askLine = [&inv](std::string_view prompt) -> base::Result<std::string> {
    auto answer = cli::ask(inv.ctx, prompt, inv.in, inv.err);
    // End of input counts as an empty answer, so it ends in "no email provided" or "no code
    // provided" below, as a bare Enter does. Other errors, such as a cancelled context, are passed
    // on.
    if (!answer && answer.error().Is(cli::ErrEOF)) return std::string();
    return answer;
  };

  std::string addr = base::TrimSpace(email);
  if (addr.empty()) addr = envTrimmed("QEL_EMAIL");
  if (addr.empty()) {
    auto typed = askLine("Email: ");
    if (!typed) return Fail(base::Wrap(typed.error(), "read email"));
    addr = *typed;
  }
  if (addr.empty()) return Fail(base::Error::New("no email provided"));

  qel::Config anon;
  anon.APIBaseURL = storeURL;
  const qel::Client client = qel::NewClient(anon);

  std::string theCode = normalizeCode(code);
  // A code given by flag skips EmailStart: no new mail is requested, and the code goes straight to
  // EmailVerify.
  if (theCode.empty()) {
    if (auto st = client.EmailStart(inv.ctx, addr); !st) return Fail(signInError(st.error()));
    fmt::print(inv.err,
               "If {} can receive mail, a 6-digit code is on its way. It works once and expires in 10 minutes.\n",
               addr);
    auto typed = askLine("Code: ");
    if (!typed) return Fail(base::Wrap(typed.error(), "read code"));
    theCode = normalizeCode(*typed);
  }
  if (theCode.empty()) return Fail(base::Error::New("no code provided"));

  auto result = client.EmailVerify(inv.ctx, addr, theCode, cliDeviceName());
  if (!result) return Fail(signInError(result.error()));
  if (auto st = qel::SaveSignIn(storeURL, *result); !st) return st;
  fmt::print(inv.out, "Signed in to {} as {}.\n", storeURL, cli::visibleLine(result->User.Email));
  printGitHubHint(inv.out, storeURL, result->User);
  return {};
}

base::Status cmdLogout(const Invocation& inv) {
  cli::FlagSet fs("logout");
  if (auto st = fs.Parse(inv.args); !st) return st;
  if (auto st = qel::SignOut(); !st) return st;
  std::fputs("Signed out.\n", inv.out);
  return {};
}

base::Status cmdWhoami(const Invocation& inv) {
  cli::FlagSet fs("whoami");
  if (auto st = fs.Parse(inv.args); !st) return st;
  auto client = authClient(inv.globals);
  if (!client) return Fail(client.error());
  // Called before the first line is printed, so a failed call leaves no half-written report on the
  // output.
  auto me = client->Me(inv.ctx);
  if (!me) return Fail(me.error());
  fmt::print(inv.out, "Store:      {}\n", client->BaseURL);
  fmt::print(inv.out, "Token:      {}\n", maskToken(client->Token));
  if (!me->Email.empty()) fmt::print(inv.out, "Email:      {}\n", cli::visibleLine(me->Email));
  if (std::string gh = me->GitHub(); !gh.empty()) {
    fmt::print(inv.out, "GitHub:     {}\n", cli::visibleLine(gh));
  } else {
    fmt::print(inv.out, "GitHub:     not linked — link it at {}/account to build and share agents\n", client->BaseURL);
  }
  // Either field is enough, the same test that printGitHubHint makes.
  if (me->Developer || me->IsDeveloper) {
    std::fputs("Developer:  yes — you can publish agents\n", inv.out);
  } else {
    std::fputs("Developer:  no — link GitHub to build and share agents\n", inv.out);
  }
  // An account that may not list publicly gets no line at all, rather than a "no".
  if (me->CanListPublicly) std::fputs("Public:     yes — you can list agents in the public store\n", inv.out);
  return {};
}

}  // namespace qelcli
