// The "studio_share" page: who a pushed agent is shared with, the forms
// that share it and take access away, and its public or private listing.
#include <fmt/format.h>

#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

// Draws the share page from a studioShareData already loaded by the caller. The agent's Private
// flag splits it in two: a private agent gets the list of people, the form to add more and the
// offer to list it publicly, while a public one gets only the way back to private. The forms post
// to "/add", "/remove" and "/visibility" under the agent's share path, using the field names the
// handlers read, so a rename has to be made on both sides.
base::Status studioShareView(html::Builder& b, const studioShareData& d) {
  const std::string base = sharePath(d.Agent.ID);
  layoutHead(b, d.meta);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("a", {{"class", "back"}, {"href", "/studio"}}, "\u2190 Studio");
  b.open("h1");
  b.text("Share ");
  b.elem("span", {{"class", "mono"}}, d.Agent.Ref);
  b.close("h1");
  b.elem("p", {{"class", "hint"}},
         d.Agent.Private ? "Private: only you and the people listed here can find or download it."
                         : "Public: listed in the store; anyone can install it.");

  if (d.Agent.Private) {
    b.elem("h2", "People it's shared with");
    if (!d.Grants.empty()) {
      {
        // The table ends with the braces around it, which keeps the paragraph about the limit
        // outside it.
        auto table = b.el("table");
        b.open("tr");
        b.elem("th", "email");
        b.elem("th", "status");
        b.elem("th", "");
        b.close("tr");
        for (const auto& g : d.Grants) {
          b.open("tr");
          b.elem("td", {{"class", "mono"}}, g.Email);
          b.open("td");
          // Any status other than "active" is shown as pending, so a new status word from the
          // store would appear as pending too.
          if (g.Status == "active") {
            b.elem("span", {{"class", "pill ok"}}, "active");
          } else {
            b.elem("span", {{"class", "pill"}}, "pending \u2014 no account yet");
          }
          b.close("td");
          b.open("td");
          // Each row has its own form with a hidden address, so a click posts that one address and
          // no other.
          b.open("form", {{"method", "post"},
                          {"action", base + "/remove"},
                          {"data-confirm", "Stop sharing with " + g.Email + "?"}});
          b.open("input", {{"type", "hidden"}, {"name", "email"}, {"value", g.Email}});
          b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Remove");
          b.close("form");
          b.close("td");
          b.close("tr");
        }
      }
      // Both numbers are the store's own and are not counted from the rows above.
      b.elem("p", {{"class", "hint"}},
             fmt::format("{} of {} addresses. Pending means nobody has signed in with that address yet; it takes "
                         "effect when they do.",
                         d.Count, d.Max));
    } else {
      b.elem("p", {{"class", "hint"}}, "Not shared with anyone yet.");
    }

    {
      auto card = b.el("div", {{"class", "card"}});
      // The "required" flag only makes the browser refuse an empty box; a text of separators alone
      // gets past it and is turned down by shareAdd.
      b.open("form", {{"method", "post"}, {"action", base + "/add"}});
      b.elem("label", {{"for", "emails"}}, "One or several e-mail addresses, separated by commas or spaces");
      b.elem("textarea",
             {{"id", "emails"},
              {"name", "emails"},
              {"rows", "2"},
              {"placeholder", "ana@example.com, bo@example.org"},
              html::Attr::Flag("required", true)},
             "");
      b.elem("button", {{"type", "submit"}}, "Share");
      b.close("form");
      b.elem("p", {{"class", "hint"}},
             "They sign in to orvel-store with that address and find it under \"Shared with me\". It runs on their "
             "own computer with their own keys. They get an invitation when the store can send e-mail.");
    }
    {
      auto card = b.el("div", {{"class", "card"}});
      b.elem("p", {{"class", "hint"}},
             "Removing someone stops their downloads at once; their app turns the agent off the next time it is "
             "online. Code already downloaded cannot be recalled.");
    }

    b.elem("h2", "List it publicly");
    // CanList comes from the account, not from the agent, so it is the same for every agent of
    // this user.
    if (d.CanList) {
      b.elem("p", "Anyone will be able to find and install it.");
      b.open("form", {{"method", "post"},
                      {"action", base + "/visibility"},
                      {"data-confirm", "List " + d.Agent.Ref + " in the public store?"}});
      b.open("input", {{"type", "hidden"}, {"name", "visibility"}, {"value", "public"}});
      b.elem("button", {{"type", "submit"}}, "List publicly");
      b.close("form");
    } else {
      b.open("p", {{"class", "hint"}});
      b.text(
          "Public listing needs a linked GitHub account with more than 100 stars across your public "
          "repositories. Sharing by e-mail has no such bar. ");
      // An "ok" account is cached for 60 s, so a newly linked GitHub account might not show at
      // once; the link therefore asks for a refresh.
      b.elem("a", {{"href", "/studio?refresh=1"}}, "Check again");
      b.text(" after connecting.");
      b.close("p");
    }
  } else {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("p", "Making it private takes it out of the public store; people who installed it keep their copy.");
    b.open("form", {{"method", "post"},
                    {"action", base + "/visibility"},
                    {"data-confirm", "Take " + d.Agent.Ref + " out of the public store?"}});
    // The word must be "shared": the handler answers "private" with a 400, although the button
    // speaks of private.
    b.open("input", {{"type", "hidden"}, {"name", "visibility"}, {"value", "shared"}});
    b.elem("button", {{"type", "submit"}}, "Make private");
    b.close("form");
  }
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
