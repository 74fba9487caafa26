// The "studio" page: the account state, the projects, the pushed agents
// without a folder here, and the forms that make or open a project.
#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

namespace {

// Takes the remote by reference, so a caller holding an optional must test it first, as
// projectTile does. Version "1.2.0" reads "private · pushed 1.2.0" or "public · 1.2.0"; the "ok"
// class goes only with public.
void pushedPill(html::Builder& b, const studioRemote& r) {
  if (r.Private) {
    b.elem("span", {{"class", "pill"}}, "private \u00b7 pushed " + r.Version);
  } else {
    b.elem("span", {{"class", "pill ok"}}, "public \u00b7 " + r.Version);
  }
}

void projectTile(html::Builder& b, const studioRow& p) {
  // No close call follows for this div: the element ends when `tile` goes out of scope, so
  // everything written up to the end of the function lands inside the card.
  auto tile = b.el("div", {{"class", "card tile"}});
  b.open("h3");
  // projectPath escapes the slug, so "a/b?c" links to /studio/a%2Fb%3Fc and stays one path
  // segment. The visible text is the name, which may differ from the slug.
  b.elem("a", {{"href", projectPath(p.Slug)}}, p.Name);
  b.close("h3");
  b.open("p", {{"class", "hint"}});
  if (!p.Version.empty()) b.text("v" + p.Version + " \u00b7 ");
  if (p.External) {
    b.text("opened from ");
    b.elem("span", {{"class", "mono"}}, p.Dir);
  } else {
    b.text("in Studio");
  }
  b.close("p");
  if (!p.Description.empty()) b.elem("p", p.Description);
  if (!p.Problem.empty()) b.elem("p", {{"class", "bad"}}, p.Problem);
  b.open("p");
  // `Pushed` is empty until the store has the agent, so it is tested before it is dereferenced.
  // The Share link needs the store's ID and not the local slug, which is why an agent that was
  // never pushed gets a hint in its place.
  if (p.Pushed) {
    pushedPill(b, *p.Pushed);
    b.text(" ");
    b.elem("a", {{"href", sharePath(p.Pushed->ID)}}, "Share");
  } else {
    b.elem("span", {{"class", "hint"}}, "not pushed yet");
  }
  b.close("p");
}

}  // namespace

// Draws from `d` alone and asks the store nothing, so the caller must have settled the account
// state and both lists beforehand. The sections between layoutHead and layoutFoot are independent
// blocks: several cards can show on one page.
base::Status studioView(html::Builder& b, const studioData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "Studio");
  b.elem("p", {{"class", "hint"}},
         "An agent is a small folder on this machine: an agent.yaml and a few Python files. Test it here, push it "
         "to the store, and share it by e-mail. Everything runs on this computer.");

  // An empty `Connect` means there is no link to hand over, and the card is left out.
  if (!d.Connect.empty()) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h2", "Finish connecting GitHub");
    b.elem("p", "The browser could not be opened from here. Open this link yourself:");
    b.open("p");
    // Opens in a new tab so that Studio stays where it is; "noopener noreferrer" gives the opened
    // page no handle on this one and sends it no referrer.
    b.elem("a", {{"href", d.Connect}, {"target", "_blank"}, {"rel", "noopener noreferrer"}},
           "Open orvel-store and connect GitHub");
    b.close("p");
    b.elem("p", {{"class", "hint"}}, "The link works once and for about a minute.");
    b.open("p");
    b.elem("a", {{"href", "/studio?refresh=1"}}, "Refresh");
    b.text(" when you have connected it.");
    b.close("p");
  }

  // At most one of the two banners shows, and an expired session wins over an unreachable store.
  // The roles differ on purpose: "alert" makes a screen reader interrupt, "status" waits for a
  // pause.
  if (d.Acct.Expired()) {
    b.open("div", {{"class", "flash err"}, {"role", "alert"}});
    b.text(
        "The store no longer recognises this session. You can keep building; to push or share, sign out and "
        "in again in ");
    b.elem("a", {{"href", "/settings"}}, "Settings");
    b.text(".");
    b.close("div");
  } else if (d.Acct.Offline()) {
    b.open("div", {{"class", "flash info"}, {"role", "status"}});
    b.text(
        "The store cannot be reached. Editing, validating and testing work offline; pushing and sharing need a "
        "connection. ");
    b.elem("a", {{"href", "/studio?refresh=1"}}, "Try again");
    b.close("div");
  }

  // Not part of the chain above, so this card can stand beside a banner or the link card.
  if (d.NeedGitHub) {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("h2", "Connect GitHub to build and share");
    b.open("p");
    b.text("You are signed in as ");
    b.elem("strong", d.Acct.Email);
    b.text(". Pushing and sharing agents need a linked GitHub account; only your public profile is asked for.");
    b.close("p");
    // Connecting is a POST, hence a form with a button; the refresh below is an ordinary link.
    b.open("form", {{"method", "post"}, {"action", "/studio/connect"}});
    b.elem("button", {{"type", "submit"}}, "Connect GitHub");
    b.close("form");
    b.open("p", {{"class", "hint"}});
    b.text("This opens the orvel-store website, already signed in. Afterwards, ");
    b.elem("a", {{"href", "/studio?refresh=1"}}, "refresh");
    b.text(".");
    b.close("p");
  }

  b.elem("h2", "Your agents");
  if (d.Projects.empty()) {
    b.elem("p", {{"class", "hint"}}, "Nothing here yet. Make your first agent below; it already runs.");
  } else {
    auto tiles = b.el("div", {{"class", "tiles"}});
    for (const auto& p : d.Projects) projectTile(b, p);
  }

  // With nothing pushed from elsewhere the heading goes too, unlike "Your agents", which keeps its
  // heading and shows a hint.
  if (!d.Elsewhere.empty()) {
    b.elem("h2", "Pushed from another machine");
    {
      // The extra block ends `table` before the hint paragraph is written; without it the
      // paragraph would fall inside the table.
      auto table = b.el("table");
      b.open("tr");
      b.elem("th", "agent");
      b.elem("th", "version");
      b.elem("th", "visibility");
      // The Share column has no title, but the empty cell keeps the header at four cells like the
      // rows.
      b.elem("th", "");
      b.close("tr");
      for (const auto& r : d.Elsewhere) {
        b.open("tr");
        b.elem("td", {{"class", "mono"}}, r.Ref);
        b.elem("td", r.Version);
        b.elem("td", r.Private ? "private" : "public");
        b.open("td");
        b.elem("a", {{"href", sharePath(r.ID)}}, "Share");
        b.close("td");
        b.close("tr");
      }
    }
    b.elem("p", {{"class", "hint"}}, "These have no folder here: edit them on the machine that holds their folder.");
  }

  b.elem("h2", "New agent");
  b.open("form", {{"method", "post"}, {"action", "/studio/new"}, {"autocomplete", "off"}});
  b.elem("label", {{"for", "new-name"}}, "Name: lowercase letters, digits and dashes, like pdf-summarizer");
  // The browser matches the pattern against the whole value: one letter, then up to 63 more
  // characters, so 1 to 64 in all. "pdf-summarizer" passes; "2pdf" and "Pdf" are stopped before
  // the form is sent.
  b.open("input", {{"id", "new-name"},
                   {"name", "name"},
                   {"type", "text"},
                   {"placeholder", "my-agent"},
                   // Browsers compile the pattern with the "v" flag, where a bare "-"
                   // in a class is refused (and the check silently dropped).
                   {"pattern", "[a-z][a-z0-9\\-]{0,63}"},
                   html::Attr::Flag("required", true)});
  b.elem("label", {{"for", "new-description"}}, "Description: one line saying what it does");
  // Not marked required, so the form can arrive with an empty description.
  b.open("input", {{"id", "new-description"}, {"name", "description"}, {"type", "text"}});
  b.elem("button", {{"type", "submit"}}, "Create agent");
  b.close("form");
  b.open("p", {{"class", "hint"}});
  b.text("Made under ");
  b.elem("span", {{"class", "mono"}}, d.Root);
  b.text(", starting as a working example.");
  b.close("p");

  b.elem("h2", "Open an existing folder");
  b.open("form", {{"method", "post"}, {"action", "/studio/open"}});
  b.elem("label", {{"for", "open-path"}}, "The full path of a folder that has an agent.yaml");
  // Typed as text because a browser's file picker does not tell the page the full path.
  b.open("input", {{"id", "open-path"},
                   {"name", "path"},
                   {"type", "text"},
                   {"placeholder", "C:\\Users\\me\\agents\\my-agent or /home/me/agents/my-agent"},
                   html::Attr::Flag("required", true)});
  b.elem("button", {{"type", "submit"}}, "Open it");
  b.close("form");
  b.elem("p", {{"class", "hint"}}, "The folder stays where it is and is edited in place.");
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
