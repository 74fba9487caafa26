#include "cmd/qel/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qel/globals.h"
#include "cmd/qel/usage.h"
#include "qel/home/config.h"
#include "qellog/qellog.h"
#include "testsupport/env_testing.h"
#include "testsupport/home_testing.h"
#include "testsupport/stream_testing.h"

namespace qelcli {
namespace {

const char* const kUsage =
    "orvel — the store for AI agents. Install an agent, run it on your own machine.\n"
    "\n"
    "Usage:\n"
    "  orvel                 open the app\n"
    "  orvel <command> [flags]\n"
    "\n"
    "Find and use agents (no account needed in the CLI; the app asks you to sign in):\n"
    "  search [query]        find agents in the store (--sort popular, --category <name>)\n"
    "  install <owner/name>  download and install an agent (installing again updates it)\n"
    "  list                  the agents installed on this machine\n"
    "  remove <owner/name>   uninstall an agent and its Python environment\n"
    "  run <agent|folder>    run an installed agent, or an agent folder you are working on\n"
    "  run-flow <a> <b> …    run agents in a chain; each output feeds the next\n"
    "  master                chat with orvel-master, which plans with your agents and asks before running them\n"
    "\n"
    "Agents shared with you (sign in first; they are private to the people they were shared with):\n"
    "  shared                list what has been shared with your email\n"
    "  shared install <ref>  install a shared agent (you are asked once before its first run)\n"
    "  shared check          switch off shared agents whose access was taken away\n"
    "\n"
    "The app:\n"
    "  app                   open the app window (the default with no arguments)\n"
    "  console               serve the app in your browser instead of a window\n"
    "  update                update this app to a published release\n"
    "  uninstall             remove the installed app, launchers and install record\n"
    "  version               print the version\n"
    "\n"
    "Your account (the app asks you to sign in with your email; there is no password):\n"
    "  login                 sign in: asks for your email, then the code we email you\n"
    "                        (--email, --code; --token <pat> saves a CI token instead)\n"
    "  logout                sign out on this machine\n"
    "  whoami                show who is signed in and what the account can do\n"
    "\n"
    "Publish an agent (link your GitHub account on the website first):\n"
    "  new <dir>             scaffold an agent folder that already validates\n"
    "  push [dir]            validate, pack and publish a folder (--dry-run to check only)\n"
    "  releases <owner/name> an agent's release history\n"
    "\n"
    "Global flags: --url <store>   --token <pat>\n"
    "\n"
    "Everything runs here: prompts, files and outputs never leave this machine.\n"
    "Building an agent: https://store.orvel.dev/developers/guide\n";

struct outcome {
  int status;
  std::string out;
  std::string err;
};

outcome run(const std::vector<std::string>& args) {
  qel::testing::CapturedFile out, err;
  int status = runArgs(base::Context::Background(), args, out.get(), err.get());
  return {status, out.text(), err.text()};
}

TEST(Usage, TextIsExact) { EXPECT_EQ(usageText(), kUsage); }

TEST(Dispatch, HelpAndVersionWords) {
  for (const char* word : {"help", "-h", "--help"}) {
    outcome o = run({word});
    EXPECT_EQ(o.status, 0) << word;
    EXPECT_EQ(o.out, kUsage) << word;
    EXPECT_EQ(o.err, "") << word;
  }
  for (const char* word : {"version", "-v", "--version"}) {
    outcome o = run({word, "ignored"});
    EXPECT_EQ(o.status, 0) << word;
    EXPECT_EQ(o.out, "orvel " + std::string(buildVersion) + "\n") << word;
    EXPECT_EQ(o.err, "") << word;
  }
}

TEST(Dispatch, UnknownWordExitsTwoWithUsageOnStandardError) {
  for (auto [word, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"-help", "\"-help\""},
           {"Help", "\"Help\""},
           {"", "\"\""},
           {"LIST", "\"LIST\""},
           {"run\tx", "\"run\\tx\""},
       }) {
    outcome o = run({word, "--quiet"});
    EXPECT_EQ(o.status, 2) << word;
    EXPECT_EQ(o.out, "") << word;
    EXPECT_EQ(o.err, "orvel: unknown command " + quoted + "\n\n" + kUsage) << word;
  }
  const base::Context ctx = base::Context::Background();
  auto st = dispatch("nope", Invocation{ctx, {}, cli::promptReader(), stdout, stderr, {}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errUnknownCommand));
  EXPECT_EQ(st.error().message(), "unknown command");
}

TEST(Dispatch, GlobalFlagsAloneAndBadGlobalFlags) {
  outcome o = run({"--url", "http://127.0.0.1:9"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kUsage);
  EXPECT_EQ(o.err, "");

  o = run({"--token=t", "--url"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: --url needs a value\n");
}

TEST(Dispatch, GlobalFlagsReachTheCommandOnlyBeforeTheWord) {
  // Global flags before the word are consumed and the version word still
  // runs; after the word they belong to the command.
  outcome o = run({"--token", "t", "version"});
  EXPECT_EQ(o.status, 0);
  auto split = stripLeadingGlobals({"--token", "t", "whoami", "--token", "u"});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->globals.token, "t");
  EXPECT_EQ(split->rest, (std::vector<std::string>{"whoami", "--token", "u"}));
}

TEST(Dispatch, CommandTableHasEveryWordAndAlias) {
  std::map<std::string, std::string> words;
  for (const commandWord& e : commandTable()) {
    EXPECT_TRUE(words.emplace(e.word, e.canonical).second) << "duplicate " << e.word;
  }
  const std::map<std::string, std::string> want = {
      {"help", "help"},       {"-h", "help"},           {"--help", "help"},
      {"version", "version"}, {"-v", "version"},        {"--version", "version"},
      {"app", "app"},         {"console", "console"},   {"search", "search"},
      {"install", "install"}, {"get", "install"},       {"list", "list"},
      {"ls", "list"},         {"remove", "remove"},     {"rm", "remove"},
      {"run", "run"},         {"run-flow", "run-flow"}, {"shared", "shared"},
      {"master", "master"},   {"update", "update"},     {"uninstall", "uninstall"},
      {"login", "login"},     {"logout", "logout"},     {"whoami", "whoami"},
      {"new", "new"},         {"push", "push"},         {"releases", "releases"},
      {"builds", "releases"},
  };
  EXPECT_EQ(words, want);

  // An alias runs the same function as its canonical word.
  std::map<std::string, CommandFunc> fnOf;
  for (const commandWord& e : commandTable()) {
    if (e.word == e.canonical) fnOf[std::string(e.canonical)] = e.fn;
  }
  for (const commandWord& e : commandTable()) EXPECT_EQ(e.fn, fnOf[std::string(e.canonical)]) << e.word;
}

// Which commands Main sets interrupt watching up for, and how: the word as
// runArgs finds it, behind the global flags.
TEST(Dispatch, InterruptWatchOfEachStart) {
  using W = interruptWatch;
  const std::vector<std::pair<std::vector<std::string>, W>> cases = {
      {{}, W::kThread},  // app mode
      {{"version"}, W::kNone},
      {{"--url", "http://x", "-v"}, W::kNone},
      {{"help"}, W::kNone},
      {{"--token=t"}, W::kNone},  // the usage text
      {{"--url"}, W::kNone},      // a bad global flag
      {{"nonsense"}, W::kNone},
      {{"run", "folder"}, W::kPolled},
      {{"--token", "t", "run", "owner/name"}, W::kPolled},
      {{"run-flow", "a", "b"}, W::kThread},
      {{"console"}, W::kThread},
      {{"ls"}, W::kThread},
      {{"login"}, W::kThread},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(interruptWatchFor(args), want) << base::Join(args, " ");
  }
  // An alias takes its canonical word's.
  std::map<std::string, W> of;
  for (const commandWord& e : commandTable()) {
    if (e.word == e.canonical) of[std::string(e.canonical)] = e.watch;
  }
  for (const commandWord& e : commandTable()) EXPECT_EQ(e.watch, of[std::string(e.canonical)]) << e.word;
}

TEST(Dispatch, CommandFailureIsPrintedOnceWithStatusOne) {
  // An unknown flag after an alias: the command fails with status 1 and one
  // "Error:" line, and the flag set named after the canonical word lists
  // its flags.
  // The flag set prints its problem and listing on the process's standard
  // error; the runner prints the one "Error:" line on its own stream.
  ::testing::internal::CaptureStderr();
  outcome o = run({"ls", "-x"});
  std::string listing = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  size_t first = o.err.find("Error: ");
  ASSERT_NE(first, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Error: ", first + 1), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n"));
  EXPECT_NE(listing.find("Usage of list:"), std::string::npos) << listing;
  EXPECT_EQ(o.err, "Error: flag provided but not defined: -x\n");
}

// Whatever a command was doing when the person stopped it (a store call,
// a sign-in check, a list of installs), it ends with one "interrupted"
// line and status 1, never the cancellation's words or a per-item line.
TEST(Dispatch, AnInterruptedCommandSaysInterrupted) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  env.Set("QEL_API_URL", "http://127.0.0.1:9");
  env.Unset("QEL_TOKEN");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"search", "x"}, {"install", "a/b", "c/d"}, {"whoami"}, {"shared"}, {"remove", "a/b"}, {"update"}}) {
    SCOPED_TRACE(args[0]);
    qel::testing::CapturedFile out, err;
    int status = runArgs(ctx, args, out.get(), err.get());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.text(), "Error: interrupted\n");
    EXPECT_EQ(out.text(), "");
  }
}

TEST(Dispatch, NoArgumentsRunsTheApp) {
  // No arguments at all is app mode. Here without a display (nothing can
  // be opened: the opening link is printed; no opener on PATH) and with the stop request
  // already made, so it serves and stops at once.
  testsupport::TempHome home;
  testsupport::TempDir emptyPath;
  testsupport::ScopedEnv env;
  env.Unset("DISPLAY");
  env.Unset("WAYLAND_DISPLAY");
  env.Set("PATH", emptyPath.path());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  qel::testing::CapturedFile out, err;
  int status = runArgs(ctx, {}, out.get(), err.get());
  EXPECT_EQ(status, 0) << err.text();
  EXPECT_TRUE(out.text().starts_with("orvel-store: http://127.0.0.1:")) << out.text();
  // Nothing could be opened: said so, with the link to open elsewhere.
  EXPECT_NE(out.text().find(" (no window or browser could be opened here \u2014 open the link below)\nOpen: http://k"),
            std::string::npos)
      << out.text();
  EXPECT_NE(out.text().find(".localhost:"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("opened in your browser"), std::string::npos) << out.text();
  EXPECT_EQ(err.text(), "shutting down\u2026\n");
}

TEST(Dispatch, CommandsTalkThroughTheirInvocation) {
  // Results reach the runner's output stream, item failures and the error
  // its error stream, and the global flags before the word reach the
  // command: none of it passes through the process's own streams.
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  env.Unset("QEL_TOKEN");
  qel::Config saved;
  saved.APIBaseURL = "https://a.example";
  saved.Token = "tok";
  ASSERT_TRUE(saved.Save());

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  outcome list = run({"ls"});
  outcome removal = run({"rm", "nobody/nothing"});
  outcome refused = run({"--url", "https://b.example/", "whoami"});
  outcome flagAfterWord = run({"whoami", "--url", "https://b.example/"});
  std::string processOut = ::testing::internal::GetCapturedStdout();
  std::string processErr = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Nothing installed yet. Find an agent with: orvel search\n");
  EXPECT_EQ(list.err, "");

  EXPECT_EQ(removal.status, 1);
  EXPECT_EQ(removal.out, "");
  EXPECT_TRUE(removal.err.starts_with("  ✗ nobody/nothing: ")) << removal.err;
  EXPECT_TRUE(removal.err.ends_with("\nError: 1 of 1 removal(s) failed\n")) << removal.err;

  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: refusing to send the token saved for https://a.example to https://b.example — pass --token (or "
            "set QEL_TOKEN) for that store\n");

  EXPECT_EQ(flagAfterWord.status, 1);
  EXPECT_EQ(flagAfterWord.err, "Error: flag provided but not defined: -url\n");

  EXPECT_EQ(processOut, "");
  // Only the flag set's own listing goes to the process's standard error.
  EXPECT_TRUE(processErr.starts_with("flag provided but not defined: -url\nUsage of whoami:")) << processErr;
}

TEST(Main, LogsTheStartLineWithSecretsHiddenAndClosesOnSuccess) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  env.Set("QEL_DEBUG", " Yes ");
  const char* argv[] = {"orvel", "--token", "s3cret-token", "--url=http://127.0.0.1:9", "version", nullptr};
  ::testing::internal::CaptureStdout();
  int status = Main(5, const_cast<char**>(argv));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "orvel " + std::string(buildVersion) + "\n");
  auto log = base::ReadFile(base::JoinPath(home.path(), "debug.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("orvel-store " + std::string(buildVersion) +
                      " starting (args=[--token [redacted] --url=http://127.0.0.1:9 version])\n"),
            std::string::npos)
      << *log;
  EXPECT_EQ(log->find("s3cret"), std::string::npos);
  EXPECT_NE(log->find("=== session end ==="), std::string::npos) << *log;
}

TEST(Main, FailedCommandLeavesTheLogWithoutItsClosingLine) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  env.Set("QEL_DEBUG", "1");
  const char* argv[] = {"orvel", "--url", nullptr};
  ::testing::internal::CaptureStderr();
  int status = Main(2, const_cast<char**>(argv));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: --url needs a value\n");
  qellog::Close();
  auto log = base::ReadFile(base::JoinPath(home.path(), "debug.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("starting (args=[--url])"), std::string::npos) << *log;
}

TEST(Main, DebugLogStaysOffWhenNotAsked) {
  testsupport::TempHome home;
  testsupport::ScopedEnv env;
  env.Set("QEL_DEBUG", "maybe");
  const char* argv[] = {"orvel", "help", nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Main(2, const_cast<char**>(argv)), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
  if (debugDefault != "1") {
    EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), "debug.log")));
  }
}

// Started with some of its standard streams closed (a launcher or a
// script that closed them), orvel still prints only to those streams: the
// debug log opened at start-up never takes a stream's number, so what goes
// to standard output or error (an agent's live output, the error line)
// never lands in the log unmasked and without a time stamp.
TEST(Main, ClosedStandardStreamsNeverWriteIntoTheDebugLog) {
  struct closedCase {
    std::vector<int> closed;
    std::vector<const char*> args;
  };
  const std::vector<closedCase> cases = {
      {{2}, {"orvel", "sk-abcdefghijklmnop", nullptr}},  // unknown word: the text and usage go to stderr
      {{1}, {"orvel", "version", nullptr}},
      {{1, 2}, {"orvel", "--url", nullptr}},
      {{0, 1, 2}, {"orvel", "help", nullptr}},
  };
  for (const auto& c : cases) {
    testsupport::TempHome home;
    testsupport::ScopedEnv env;
    env.Set("QEL_DEBUG", "1");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int fd : c.closed) ::close(fd);
      int status = Main(static_cast<int>(c.args.size()) - 1, const_cast<char**>(c.args.data()));
      std::fflush(nullptr);
      // Whether every standard stream is open again, as something to write to.
      for (int fd = 0; fd <= 2; fd++)
        if (::fcntl(fd, F_GETFD) == -1) ::_exit(90 + fd);
      ::_exit(status);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_LT(WEXITSTATUS(ws), 90) << "a standard stream was left closed; args " << c.args[1];
    qellog::Close();
    auto log = base::ReadFile(base::JoinPath(home.path(), "debug.log"));
    ASSERT_TRUE(log) << c.args[1];
    EXPECT_EQ(log->find("sk-abcdefghijklmnop"), std::string::npos) << *log;
    // Every line is one of the log's own: a time stamp, two blanks, text.
    size_t start = 0;
    while (start < log->size()) {
      size_t nl = log->find('\n', start);
      std::string line = log->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      EXPECT_TRUE(line.size() > 25 && line[4] == '-' && line[10] == ' ' && line.substr(23, 2) == "  ")
          << "line " << base::Quote(line) << " of args " << c.args[1];
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
}

}  // namespace
}  // namespace qelcli
