// The update pages: the release table, the confirmation and the
// "updating" page.
#include "qelconsole/core/http/flash.h"
#include "qelconsole/updates/updates_internal.h"

namespace qelconsole {

namespace {

// Writes the update pages into an html::Builder: the release table, the confirmation and the
// progress page. A version travels from the table's form to /updates/apply, and from the
// confirmation's form to /updates/confirm. The progress page is built in pieces: updatingHead
// leaves a section and a div open, updatingProgress adds paragraphs to that div, and then either
// updatingDone or updatingFailed closes both and writes the foot. Each piece relies on the one
// before it for its open elements, so the order of calls matters.
void channelBadge(html::Builder& b, const updateRow& row) {
  b.elem("span", {{"class", row.IsBeta ? "pill beta" : "pill stable"}}, row.IsBeta ? "beta" : "stable");
}

// The bare version goes in a hidden field, apart from the label, so the button can be worded
// freely: with 1.4.0 it may read "Update to 1.4.0" while the post carries 1.4.0. The input is
// opened and not closed because HTML gives it no end tag.
void versionForm(html::Builder& b, std::string_view action, const std::string& version, const std::string& label) {
  b.open("form", {{"method", "post"}, {"action", action}, {"class", "inline"}});
  b.open("input", {{"type", "hidden"}, {"name", "version"}, {"value", version}});
  b.elem("button", {{"type", "submit"}, {"class", "btn small"}}, label);
  b.close("form");
}

}  // namespace

base::Status updatesView(html::Builder& b, const updatesData& d) {
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("h1", "Updates");
  b.open("p", {{"class", "hint"}});
  b.text("You are running ");
  b.elem("span", {{"class", "mono"}},
         d.CurrentVersion.empty() ? std::string("an unversioned build") : d.CurrentVersion);
  b.text(" \u00b7 ");
  b.elem("a", {{"href", "/updates?refresh=1"}}, "check now");
  b.close("p");
  // A failed check ends the page here, even when d still holds rows. The "check now" link is
  // already written by then, so the user can try again.
  if (!d.CheckErr.empty()) {
    b.open("section", {{"class", "card"}});
    b.elem("h2", "Can't check for updates");
    b.elem("p", {{"class", "mono hint"}}, d.CheckErr);
    b.close("section");
    layoutFoot(b);
    return {};
  }
  if (!d.AvailableVersion.empty()) {
    b.elem(
        "div", {{"class", "flash info"}},
        "Version " + d.AvailableVersion + " is newer than this build. Install it below; the app then restarts itself.");
  }
  // This return needs its own layoutFoot, as the one above does; without it the page would end
  // before its closing markup.
  if (d.Rows.empty()) {
    b.elem("p", {{"class", "hint"}}, "No releases are published yet.");
    layoutFoot(b);
    return {};
  }
  b.open("table", {{"class", "releases"}});
  b.open("thead");
  b.open("tr");
  // The fifth, empty heading stands over the button column. Each row below writes five cells to
  // match, so a new column needs both a heading and a cell.
  for (const char* h : {"Version", "Channel", "Published", "Status", ""}) b.elem("th", h);
  b.close("tr");
  b.close("thead");
  b.open("tbody");
  for (const updateRow& row : d.Rows) {
    b.open("tr");
    b.elem("td", {{"class", "mono"}}, row.Version);
    b.open("td");
    channelBadge(b, row);
    b.close("td");
    b.elem("td", row.PublishedAt);
    // IsCurrent is tested first, so a row with both flags set reads "this build". With neither set
    // the row counts as older.
    b.elem("td", row.IsCurrent ? "this build" : row.IsNewer ? "newer" : "older");
    b.open("td");
    // The running build gets an empty cell even when it has an asset. Older releases keep a
    // button, worded "Install 1.2.0" where a newer one says "Update to 1.5.0", so going back to an
    // earlier version is possible.
    if (row.IsCurrent) {
      // nothing to do for the running build
    } else if (row.HasAsset) {
      versionForm(b, "/updates/apply", row.Version, (row.IsNewer ? "Update to " : "Install ") + row.Version);
    } else {
      b.elem("span", {{"class", "hint"}}, "no build for this platform");
    }
    b.close("td");
    b.close("tr");
  }
  b.close("tbody");
  b.close("table");
  // The first literal is wrapped in std::string because + can't join two character pointers.
  b.elem("p", {{"class", "hint"}},
         std::string("The newest release is always the beta; the two before it are stable. Installing replaces the "
                     "app's executable after you confirm") +
             (d.CanRestart ? " and restarts it automatically." : "; then restart the app yourself."));
  layoutFoot(b);
  return {};
}

// Installs nothing itself: it shows the file and its SHA-256 and leaves the decision to the form's
// post. The h1 is opened by hand because it holds both text and a badge.
base::Status updateConfirmView(html::Builder& b, const updateConfirmData& d) {
  layoutHead(b, d.meta);
  b.open("section", {{"class", "card"}});
  b.open("h1");
  b.text("Install " + d.Row.Version + "? ");
  channelBadge(b, d.Row);
  b.close("h1");
  if (!d.Row.PublishedAt.empty()) b.elem("p", {{"class", "hint"}}, "Published " + d.Row.PublishedAt);
  b.open("dl", {{"class", "kv"}});
  b.elem("dt", "File");
  b.elem("dd", {{"class", "mono"}}, d.File);
  b.elem("dt", "SHA-256");
  b.elem("dd", {{"class", "mono"}}, d.SHA256);
  b.close("dl");
  b.elem("p", d.CanRestart ? "The download is checked against this SHA-256, the app's executable is replaced, and "
                             "the app restarts by itself; this page reloads into the new version."
                           : "The download is checked against this SHA-256 and the app's executable is replaced; "
                             "then restart the app yourself.");
  versionForm(b, "/updates/confirm", d.Row.Version, d.CanRestart ? "Yes, update and restart" : "Yes, update");
  b.elem("a", {{"href", "/updates"}, {"class", "btn ghost"}}, "Back");
  b.close("section");
  layoutFoot(b);
  return {};
}

void updatingHead(html::Builder& b, const updatingData& d) {
  layoutHead(b, d.meta);
  b.open("section", {{"class", "card"}});
  b.elem("h1", "Updating to " + d.Version);
  // The status role makes this div a live region, so assistive technology can announce paragraphs
  // as they are added to it.
  b.open("div", {{"class", "update-progress"}, {"role", "status"}});
  b.elem("p", d.File.empty() ? std::string("Downloading\u2026") : "Downloading " + d.File + "\u2026");
}

void updatingProgress(html::Builder& b, std::string_view text) { b.elem("p", text); }

// Closes the div, then the section, in the reverse of the order updatingHead opened them.
void updatingDone(html::Builder& b, const updatingData& d) {
  b.close("div");
  if (d.CanRestart) {
    b.elem("p",
           "The new executable is installed and the app is restarting. This page reloads onto the new "
           "version in a few seconds.");
    b.open("p", {{"class", "hint"}});
    b.elem("a", {{"href", "/"}}, "Open the console");
    b.text(" if it doesn't.");
    b.close("p");
    // Only now: a reload while the download ran would have ended it.
    b.refresh(4, "/");
  } else {
    // No refresh is scheduled here, since the app stays on the old executable until the user
    // restarts it.
    b.elem("p", "The new executable is installed. Stop the app and start it again to use it.");
  }
  b.close("section");
  layoutFoot(b);
}

// The message is used twice: shown in the alert on this page, and carried by flashURL to /updates
// as the error banner. The link leads to the same address as the refresh, for a browser that
// doesn't follow it.
void updatingFailed(html::Builder& b, std::string_view message) {
  b.close("div");
  b.elem("div", {{"class", "flash err"}, {"role", "alert"}}, message);
  b.open("p", {{"class", "hint"}});
  b.text("Nothing was changed. ");
  b.elem("a", {{"href", flashURL("/updates", "", message)}}, "Back to updates");
  b.close("p");
  // The failure ends on the Updates page with its error banner, as every
  // other failure of these pages does.
  b.refresh(0, flashURL("/updates", "", message));
  b.close("section");
  layoutFoot(b);
}

// The finished page in one call, without progress lines. It reports success whatever happened
// before, so it fits only once the executable is in place.
base::Status updatingView(html::Builder& b, const updatingData& d) {
  updatingHead(b, d);
  updatingDone(b, d);
  return {};
}

}  // namespace qelconsole
