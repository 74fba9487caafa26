// The shared-agent pages rendered with hostile values and read back with an
// HTML parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/core/view/view_testing.h"
#include "qelconsole/shared/shared_internal.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

// Renders the trust page, both forms of the blocked page and three states of the shared section
// with values that would break out of text or attributes if written raw. Each result is collected
// in docs with the texts and attributes expected after parsing, and one CheckDocuments call at the
// end judges them together.
TEST(HostilePages, SharedPages) {
  testsupport::TempDir dir;
  std::vector<html::testing::CheckedDoc> docs;

  agentRow row;
  row.ID = "\"><script>x</script>";
  row.Ref = kScript + "/" + kBadUTF8;
  row.Name = kScript;
  // Starts with the same closing quotation mark the view puts after a description, so the value
  // seems to end its own quote early.
  row.Description = "\u201d" + kScript + kBadUTF8;
  {
    trustData d;
    d.meta.Title = pageTitle(kScript);
    d.meta.Active = "library";
    d.Agent = row;
    d.SharedBy = kScript + " (" + kBadUTF8 + ")";
    d.Next = "\"/><script>x</script>";
    // The two attributes are expected differently: the hidden field must read back exactly as
    // d.Next, while the ID in the action must be percent-encoded, with the slash of its closing
    // tag as %2F so that it stays one path segment.
    docs.push_back(doc("trust.html", renderToString([&](html::Builder& b) { return sharedTrustView(b, d); }),
                       {"Before you run " + kScript, kScript + " (" + kBadUTF8Shown + ")", row.Ref.substr(0, 26)},
                       {{"value", d.Next}, {"action", "/agents/%22%3E%3Cscript%3Ex%3C%2Fscript%3E/trust"}}));
  }
  // Covers both sentences of the blocked page, with a named sharer and with none.
  for (bool named : {true, false}) {
    blockedData d;
    d.meta.Title = pageTitle("access removed");
    d.Agent = row;
    d.SharedBy = named ? kScript : "";
    docs.push_back(doc(named ? "blocked-named.html" : "blocked-nobody.html",
                       renderToString([&](html::Builder& b) { return sharedBlockedView(b, d); }),
                       {kScript + " is switched off"}));
  }
  // The section in every state, inside a page.
  for (int variant = 0; variant < 3; variant++) {
    sharedSection s;
    s.Show = true;
    // Variant 0 is the plain list, 1 an expired sign-in above a list, 2 an offline notice with no
    // list.
    s.Expired = variant == 1;
    s.Offline = variant == 2;
    if (variant != 2) {
      for (int i = 0; i < 4; i++) {
        sharedAvail a;
        a.ID = "\" onclick=\"x" + std::to_string(i);
        a.Ref = kScript;
        // Card 0 has no name, so its heading falls back to Ref.
        a.Name = i == 0 ? std::string() : kScript;
        a.SharedBy = kBadUTF8;
        a.Version = kScript;
        // The four cards take the four branches of the view: 0 Install, 1 the installed label, 2
        // Update, 3 install again. Card 1 writes no form, so its ID never reaches the page; the
        // attribute looked for below is card 3's.
        a.Installed = i == 1 || i == 2;
        a.Update = i == 2;
        a.Reinstall = i == 3;
        s.Available.push_back(a);
      }
    }
    pageMeta m;
    m.Title = "library";
    docs.push_back(doc("shared-section-" + std::to_string(variant) + ".html", renderToString([&](html::Builder& b) {
                         layoutHead(b, m);
                         sharedSectionView(b, s);
                         layoutFoot(b);
                         return base::Status{};
                       }),
                       variant == 2
                           ? std::vector<std::string>{"Check for changes"}
                           : std::vector<std::string>{kScript, "shared by " + kBadUTF8Shown + " \u00b7 v" + kScript},
                       variant == 2 ? std::vector<std::pair<std::string, std::string>>{}
                                    : std::vector<std::pair<std::string, std::string>>{{"value", "\" onclick=\"x3"}}));
  }

  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), docs), std::vector<std::string>{});
}

}  // namespace
}  // namespace qelconsole::testing
