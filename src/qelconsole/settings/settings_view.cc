// The "settings" page: account, credential sync, this machine, chat
// history, about.
#include "qelconsole/settings/settings_internal.h"

namespace qelconsole {

namespace {

// Renders the settings page as a run of cards written straight into an html::Builder, so the order
// of the calls is the order of the markup. settingsView writes the head, heading and banners, then
// the account and sync cards when accounts are enabled, then the machine, history and about cards,
// and last the foot. The helpers share no state beyond the builder and the settingsData record,
// which is only read. Nothing changes here: each button submits a form to a route of its own, and
// the next rendering shows what came of it.
void kvRow(html::Builder& b, std::string_view key, std::string_view value) {
  b.elem("dt", key);
  b.elem("dd", value);
}

// The section has no matching close call: it ends when card goes out of scope, so all of the
// card's content has to be written while card lives. The other cards on this page work the same
// way.
void accountCard(html::Builder& b, const settingsData& d) {
  auto card = b.el("section", {{"class", "card"}, {"id", "account"}});
  b.elem("h2", "Account");
  b.open("p");
  // A sign-in can exist without a cached e-mail. The page then says so, since the other branch
  // would show an empty name.
  if (d.Email.empty()) {
    b.text("Signed in \u2014 the e-mail is not cached on this machine.");
  } else {
    b.text("signed in as ");
    b.elem("strong", d.Email);
  }
  b.close("p");
  b.elem("p", {{"class", "hint"}},
         "Your account installs agents from the store, publishes and shares your own, and keeps your vault in sync "
         "between your devices.");
  b.open("form", {{"method", "post"},
                  {"action", "/signout"},
                  {"data-confirm", "Sign out? Installed agents and your vault keys stay on this machine."}});
  b.elem("button", {{"type", "submit"}, {"class", "btn ghost"}}, "Sign out");
  b.close("form");
}

// The form that turns sync on.
void enableForm(html::Builder& b) {
  // Shared by two states of the sync card: sync off, and sync on for another account. The markup
  // asks for both fields and at least 8 characters in each but does not compare them; they are
  // posted under separate names, so the receiving route gets both. The new-password hint tells
  // password managers that this is not a saved password to fill in.
  b.open("form", {{"method", "post"}, {"action", "/settings/sync/enable"}, {"class", "stack"}});
  b.elem("label", {{"for", "passphrase"}}, "Passphrase");
  b.open("input", {{"id", "passphrase"},
                   {"name", "passphrase"},
                   {"type", "password"},
                   {"minlength", "8"},
                   {"autocomplete", "new-password"},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "passphrase_confirm"}}, "The same passphrase again");
  b.open("input", {{"id", "passphrase_confirm"},
                   {"name", "passphrase_confirm"},
                   {"type", "password"},
                   {"minlength", "8"},
                   {"autocomplete", "new-password"},
                   html::Attr::Flag("required", true)});
  b.open("label", {{"class", "check"}});
  // A browser sends nothing for an unticked box, so the route sees either start_over=1 or no such
  // key.
  b.open("input", {{"type", "checkbox"}, {"name", "start_over"}, {"value", "1"}});
  b.text(" start over: replace any synced copy with this machine's keys (for a forgotten passphrase)");
  b.close("label");
  b.elem("button", {{"type", "submit"}, {"class", "btn"}}, "Turn sync on");
  b.close("form");
}

// Shows one of three states, tested in this order: on for another account, on for this one, off.
// The first two return early, which still ends the section because card is destroyed on the way
// out.
void syncCard(html::Builder& b, const syncView& s) {
  auto card = b.el("section", {{"class", "card"}, {"id", "sync"}});
  b.elem("h2", "Credential sync");
  // Must come before the plain Enabled test, which is also true here and would offer syncing,
  // turning off and deleting for a copy that belongs to the other account. With Enabled false,
  // OtherAccount is ignored.
  if (s.Enabled && !s.OtherAccount.empty()) {
    // Sync belongs to another account: nothing of it is offered here but
    // a copy of this account's own.
    b.elem("p", {{"class", "flash err"}}, s.OtherAccount);
    b.elem("p", {{"class", "hint"}},
           "Nothing syncs while this account is signed in, and your keys on this machine are not touched. Turning "
           "sync on below starts this account's own synced copy, sealed with a passphrase of its own.");
    enableForm(b);
    return;
  }
  if (s.Enabled) {
    b.elem("p", {{"class", "hint"}},
           "Your keys, model addresses and MCP server entries are sealed on this machine with your passphrase "
           "before they are uploaded. The store cannot read them or recover them.");
    b.open("dl", {{"class", "kv"}});
    // This row is written even before the first sync, so the list is never empty; the two rows
    // after it appear only when they have something to tell.
    kvRow(b, "last synced", s.LastSync.empty() ? "not yet" : s.LastSync);
    if (!s.LastError.empty()) kvRow(b, "last problem", s.LastError);
    if (!s.Differs.empty()) kvRow(b, "not the same on your devices", s.Differs);
    b.close("dl");
    b.elem("p", {{"class", "hint"}},
           "Changes sync a few seconds after you make them. Additions from your other devices are merged in; "
           "removals are not carried over in either direction. MCP servers that sign in through a browser arrive "
           "registered but must be connected again on each device.");
    b.open("div", {{"class", "actions"}});
    // Each of the three buttons has its own form because each posts to a different route. Syncing
    // now carries no confirmation text, while turning off and deleting do.
    b.open("form", {{"method", "post"}, {"action", "/settings/sync/now"}});
    b.elem("button", {{"type", "submit"}, {"class", "btn"}}, "Sync now");
    b.close("form");
    b.open("form", {{"method", "post"},
                    {"action", "/settings/sync/off"},
                    {"data-confirm", "Turn sync off on this machine? Your keys here and the synced copy stay."}});
    b.elem("button", {{"type", "submit"}, {"class", "btn ghost"}}, "Turn sync off");
    b.close("form");
    b.open("form", {{"method", "post"},
                    {"action", "/settings/sync/delete"},
                    {"data-confirm", "Delete the synced copy on the store? Keys on your devices are not touched."}});
    b.elem("button", {{"type", "submit"}, {"class", "btn danger"}}, "Delete the synced copy");
    b.close("form");
    b.close("div");
    return;
  }
  // Reached only with sync off. The damage is told in addition to the usual text, and the form
  // below stays on offer because turning sync on is the way out of this state.
  if (!s.Damaged.empty()) {
    b.elem("p", {{"class", "flash err"}},
           "The sync state of this machine (sync.json in the home folder) is damaged, so nothing syncs: " + s.Damaged +
               ". Turning sync on again below replaces it; your keys here are not touched.");
  }
  b.elem("p", {{"class", "hint"}},
         "Keep the same keys, local models and MCP servers on every device where you are signed in. Everything is "
         "sealed on this machine with a passphrase that only you know before it is uploaded.");
  b.elem("p", {{"class", "flash info"}},
         "Nobody can restore a forgotten passphrase. A wrong passphrase never changes anything.");
  enableForm(b);
}

}  // namespace

// No step here reports a failure, so the result is always success; the Status return lets the
// function serve directly as a render callback.
base::Status settingsView(html::Builder& b, const settingsData& d) {
  layoutHead(b, d.meta);
  b.elem("h1", "Settings");
  flashBanners(b, d.Flash, d.FlashErr);
  if (d.AccountEnabled) {
    accountCard(b, d);
    syncCard(b, d.Sync);
  }
  {
    // The bare braces around each card end its section before the next one opens.
    auto card = b.el("section", {{"class", "card"}, {"id", "machine"}});
    b.elem("h2", "This machine");
    b.open("dl", {{"class", "kv"}});
    kvRow(b, "store", d.ServerURL);
    kvRow(b, "data folder", d.Home);
    // Only exactly one is singular: 0 gives "0 agents", 1 gives "1 agent", 2 gives "2 agents".
    kvRow(b, "installed", std::to_string(d.Installed) + (d.Installed == 1 ? " agent" : " agents"));
    b.close("dl");
    b.open("p", {{"class", "hint"}});
    b.text(
        "The store is only asked for its catalogue, the agent files you choose and your account. Change the "
        "store address with ");
    // The angle brackets are meant to be read by the user; passed as text, they come out escaped
    // and not as a tag.
    b.elem("code", "orvel login --url <address>");
    b.text(".");
    b.close("p");
  }
  {
    auto card = b.el("section", {{"class", "card"}, {"id", "history"}});
    b.elem("h2", "Chat history");
    // Damage is tested first because only then does the button below replace the file. Any other
    // problem is just reported, with no promise that clearing cures it. Both messages use the same
    // id, and at most one of them is written.
    if (d.HistoryDamaged) {
      b.elem("p", {{"class", "flash err"}, {"id", "history-problem"}},
             "The history file (conversations.db in the data folder) is damaged, so no conversation is saved: " +
                 d.HistoryProblem + ". Replacing it below starts an empty history; nothing else is touched.");
    } else if (!d.HistoryProblem.empty()) {
      b.elem("p", {{"class", "flash err"}, {"id", "history-problem"}},
             "The chat history could not be opened (" + d.HistoryProblem + "), so no conversation is saved.");
    }
    b.elem("p", {{"class", "hint"}},
           "Conversations stay on this machine only. A thread not used for 30 days is forgotten. Clearing deletes "
           "every stored conversation and wipes it from the history file.");
    // Clearing and replacing post to the same route with no field to tell them apart;
    // HistoryDamaged changes only the question and the button's label.
    b.open("form", {{"method", "post"},
                    {"action", "/settings/history/clear"},
                    {"data-confirm", d.HistoryDamaged ? "Replace the damaged history file with an empty one?"
                                                      : "Delete every stored conversation?"}});
    b.elem("button", {{"type", "submit"}, {"class", "btn danger"}},
           d.HistoryDamaged ? "Replace the damaged history file" : "Clear chat history");
    b.close("form");
  }
  {
    auto card = b.el("section", {{"class", "card"}, {"id", "about"}});
    b.elem("h2", "About");
    b.open("p");
    b.text("orvel-store ");
    b.elem("code", d.Version);
    b.text(" \u00b7 ");
    b.elem("a", {{"href", "/updates"}}, "check for updates");
    b.close("p");
  }
  // Closes what layoutHead opened, so it has to come after the last card's block has ended.
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
