/*
 * Composes the help text of the command-line program and keeps it as one string. The commands
 * stand in build() as a table of headed groups; each entry passes through row(), which lines the
 * descriptions up in one column. The wording of the uninstall entry and the address in the last
 * line come from the platform and configuration headers, the rest is written here. usageText() is
 * the way in from outside and runs build() on its first call.
 */
#include "cmd/qel/usage.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/install_words.h"
#include "qel/home/config.h"

namespace qelcli {

namespace {

// Counted in characters without the two leading blanks, so descriptions start after 24 columns.
constexpr size_t kSynopsisWidth = 22;

// One command line: two blanks, the synopsis padded to the description
// column (at least one blank), the description.
std::string row(std::string_view synopsis, std::string_view description) {
  std::string line = "  ";
  line += synopsis;
  // Characters are counted, not bytes, because a synopsis may hold non-ASCII text: "run-flow <a>
  // <b> …" is 18 characters but 20 bytes, and counting bytes would pad it two blanks short.
  size_t width = base::RuneCount(synopsis);
  // The subtraction is unsigned, so the comparison has to guard it. "releases <owner/name>" has 21
  // characters and gets one blank; from 22 on the single blank stays and the description moves to
  // the right.
  line.append(width < kSynopsisWidth ? kSynopsisWidth - width : 1, ' ');
  line += description;
  line += '\n';
  return line;
}

// Holds views, not copies: the text behind a heading or a row must outlive the group.
struct group {
  std::string_view heading;
  std::vector<std::pair<std::string_view, std::string_view>> rows;
};

std::string build() {
  const platform::InstallWords& words = platform::InstallWording();
  // A named local declared ahead of the table, since the table only views it; a temporary in its
  // place would leave the uninstall row dangling.
  const std::string uninstallSynopsis =
      fmt::format("remove the installed app, {} and {}", words.shortcuts, words.uninstallEntry);
  const std::vector<group> groups = {
      {"Find and use agents (no account needed in the CLI; the app asks you to sign in):",
       {
           {"search [query]", "find agents in the store (--sort popular, --category <name>)"},
           {"install <owner/name>", "download and install an agent (installing again updates it)"},
           {"list", "the agents installed on this machine"},
           {"remove <owner/name>", "uninstall an agent and its Python environment"},
           {"run <agent|folder>", "run an installed agent, or an agent folder you are working on"},
           {"run-flow <a> <b> …", "run agents in a chain; each output feeds the next"},
           {"master", "chat with orvel-master, which plans with your agents and asks before running them"},
       }},
      {"Agents shared with you (sign in first; they are private to the people they were shared with):",
       {
           {"shared", "list what has been shared with your email"},
           {"shared install <ref>", "install a shared agent (you are asked once before its first run)"},
           {"shared check", "switch off shared agents whose access was taken away"},
       }},
      {"The app:",
       {
           {"app", "open the app window (the default with no arguments)"},
           {"console", "serve the app in your browser instead of a window"},
           {"update", "update this app to a published release"},
           {"uninstall", uninstallSynopsis},
           {"version", "print the version"},
       }},
      {"Your account (the app asks you to sign in with your email; there is no password):",
       {
           {"login", "sign in: asks for your email, then the code we email you"},
           {"logout", "sign out on this machine"},
           {"whoami", "show who is signed in and what the account can do"},
       }},
      {"Publish an agent (link your GitHub account on the website first):",
       {
           {"new <dir>", "scaffold an agent folder that already validates"},
           {"push [dir]", "validate, pack and publish a folder (--dry-run to check only)"},
           {"releases <owner/name>", "an agent's release history"},
       }},
  };

  std::string text = "orvel — the store for AI agents. Install an agent, run it on your own machine.\n";
  text += "\n";
  text += "Usage:\n";
  text += row("orvel", "open the app");
  text += "  orvel <command> [flags]\n";
  // Groups and rows are printed in table order, each group set off by a blank line.
  for (const group& g : groups) {
    text += "\n";
    text += g.heading;
    text += "\n";
    for (const auto& [synopsis, description] : g.rows) {
      text += row(synopsis, description);
      // The flags of login go on a second line, indented by 2 + 22 = 24 blanks to sit under the
      // description. The row is found by its synopsis, so changing that word in the table also
      // loses this line.
      if (synopsis == "login") {
        text.append(2 + kSynopsisWidth, ' ');
        text += "(--email, --code; --token <pat> saves a CI token instead)\n";
      }
    }
  }
  text += "\n";
  text += "Global flags: --url <store>   --token <pat>\n";
  text += "\n";
  text += "Everything runs here: prompts, files and outputs never leave this machine.\n";
  text += "Building an agent: ";
  text += qel::PublicStoreURL;
  text += "/developers/guide\n";
  return text;
}

}  // namespace

const std::string& usageText() {
  // Initialised once, even when several threads make the first call together; later calls return a
  // reference to the same string.
  static const std::string text = build();
  return text;
}

}  // namespace qelcli
