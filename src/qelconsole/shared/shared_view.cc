// The shared-agent pages: the trust notice, the blocked page, and the
// "Shared with me" section of the library page.
#include "qelconsole/shared/shared_internal.h"

namespace qelconsole {

namespace {

// Writes the HTML of the trust notice, the blocked page and the library's shared section from
// records the caller has already filled in. The two pages are complete: they open with layoutHead,
// end with layoutFoot and return an empty status. The section is a fragment, so its caller must
// write the page around it. Changes are asked for by POST forms: the trust form posts to the
// agent's own address, the install and refresh forms to the /shared routes, with the agent named
// by a hidden agent_id.
void installForm(html::Builder& b, const std::string& agentID, std::string_view label) {
  b.open("form", {{"method", "post"}, {"action", "/shared/install"}, {"class", "inline"}});
  b.open("input", {{"type", "hidden"}, {"name", "agent_id"}, {"value", agentID}});
  b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, label);
  b.close("form");
}

}  // namespace

base::Status sharedTrustView(html::Builder& b, const trustData& d) {
  layoutHead(b, d.meta);
  b.open("section", {{"class", "card trust"}});
  b.elem("h1", "Before you run " + d.Agent.Name);
  b.open("p");
  b.text("Shared with you by ");
  // An empty SharedBy still has to read as a sentence: here it becomes "someone", and on the
  // button below "the sharer".
  b.elem("strong", d.SharedBy.empty() ? std::string("someone") : d.SharedBy);
  b.text(".");
  b.close("p");
  b.elem("p", {{"class", "flash info"}},
         "orvel-store has not reviewed this agent. It is code that runs on this computer, with the keys and "
         "files you give it. Continue only if you know and trust the person who shared it.");
  // Without this test an agent with no description would show a bare pair of quotation marks.
  if (!d.Agent.Description.empty()) {
    b.open("blockquote", {{"class", "hint"}});
    b.text("\u201c" + d.Agent.Description + "\u201d");
    b.close("blockquote");
  }
  b.elem("p", {{"class", "hint"}}, "You see this notice once. If the sharing stops, the app switches the agent off.");
  // trustAddress escapes the ID as one path segment, so a slash or quote in it can't change the
  // route that is posted to.
  b.open("form", {{"method", "post"}, {"action", trustAddress(d.Agent.ID)}});
  // Carries the address the user was heading for through the post, since the form's action names
  // only the agent.
  b.open("input", {{"type", "hidden"}, {"name", "next"}, {"value", d.Next}});
  b.elem("button", {{"type", "submit"}, {"class", "btn"}},
         "I trust " + (d.SharedBy.empty() ? std::string("the sharer") : d.SharedBy) + " \u2014 continue");
  b.text(" ");
  // A link, not a second button, so declining leaves the page without submitting the form.
  b.elem("a", {{"href", "/library"}, {"class", "btn ghost"}}, "Not now");
  b.close("form");
  b.elem("p", {{"class", "mono hint"}}, d.Agent.Ref);
  b.close("section");
  layoutFoot(b);
  return {};
}

base::Status sharedBlockedView(html::Builder& b, const blockedData& d) {
  layoutHead(b, d.meta);
  b.open("section", {{"class", "card blocked"}});
  b.elem("h1", d.Agent.Name + " is switched off");
  b.open("p");
  // Both branches must end without punctuation, because the shared text after them starts with a
  // comma.
  if (d.SharedBy.empty()) {
    b.text("The person who shared this agent stopped sharing it");
  } else {
    b.elem("strong", d.SharedBy);
    b.text(" stopped sharing this agent");
  }
  b.text(
      ", so the app switched it off and removed the downloaded copy. Your own data (chat history, keys) was "
      "kept.");
  b.close("p");
  b.elem("p", {{"class", "hint"}}, "Ask for it to be shared with you again to use it.");
  b.elem("a", {{"href", "/library"}, {"class", "btn ghost"}}, "Back to the library");
  b.elem("p", {{"class", "mono hint"}}, d.Agent.Ref);
  b.close("section");
  layoutFoot(b);
  return {};
}

void sharedSectionView(html::Builder& b, const sharedSection& s) {
  // Hides the refresh form too, not just the list.
  if (!s.Show) return;
  b.open("section", {{"class", "shared"}, {"id", "shared"}});
  b.elem("h2", "Shared with me");
  // Tested before Offline, so if both were set only the sign-in message would appear.
  if (s.Expired) {
    b.open("p", {{"class", "flash err"}});
    b.text("The store no longer recognises your sign-in, so what is shared with you can't be told. ");
    b.elem("a", {{"href", "/settings"}}, "Sign out and in again");
    b.text(".");
    b.close("p");
  } else if (s.Offline) {
    b.elem("p", {{"class", "flash info"}},
           "Couldn't load the list; it may be out of date. Agents you already installed still run.");
  }
  // Depends on the list alone, so entries are still shown beneath an expired or offline notice.
  if (!s.Available.empty()) {
    b.open("div", {{"class", "tiles"}});
    for (const sharedAvail& a : s.Available) {
      b.open("div", {{"class", "card"}});
      b.elem("h3", a.Name.empty() ? a.Ref : a.Name);
      b.open("p", {{"class", "hint"}});
      b.text("shared by " + a.SharedBy);
      if (!a.Version.empty()) b.text(" \u00b7 v" + a.Version);
      b.close("p");
      // The order decides the card: Reinstall wins whatever the other flags say, Update counts
      // only together with Installed, and Installed alone gets a label with no form. The three
      // forms differ only in their button text; the route and field are the same.
      if (a.Reinstall) {
        installForm(b, a.ID, "Access restored \u2014 install again");
      } else if (a.Installed && a.Update) {
        installForm(b, a.ID, "Update");
      } else if (a.Installed) {
        b.elem("span", {{"class", "pill"}}, "installed");
      } else {
        installForm(b, a.ID, "Install");
      }
      b.close("div");
    }
    b.close("div");
    b.elem("p", {{"class", "hint"}},
           "These agents run on this computer with your own keys. orvel-store has not reviewed them.");
  } else if (!s.Offline) {
    b.elem("p", {{"class", "hint"}}, "Nothing is shared with you right now.");
  }
  // Written whether or not anything is listed, so a user with an empty or failed list can still
  // ask again.
  b.open("form", {{"method", "post"}, {"action", "/shared/refresh"}});
  b.elem("button", {{"type", "submit"}, {"class", "btn ghost small"}}, "Check for changes");
  b.close("form");
  b.elem("p", {{"class", "hint small"}},
         "An agent whose sharing stopped is switched off. The app also checks on its own every few hours when "
         "online.");
  b.close("section");
}

}  // namespace qelconsole
