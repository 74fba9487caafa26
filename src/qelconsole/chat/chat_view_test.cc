// The chat page and its thread fragment rendered with hostile values and
// read back with an HTML parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/core/view/view_testing.h"
#include "testsupport/files_testing.h"

namespace qelconsole::testing {
namespace {

// Fills every part of the chat page with markup that would break out of its place if it were
// written unescaped, then checks that it comes back as plain text or attribute values. One
// chatData feeds both renderings, the full page and the thread fragment, and both documents go
// through the HTML checker together. The messages cover the paths through the agent bubble:
// running, finished with steps, and failed with and without a traceback.
TEST(HostilePages, ChatPage) {
  testsupport::TempDir dir;
  chatData d;
  d.meta.Title = pageTitle(kScript);
  d.Heading = kScript;
  d.SubHeading = kScript + "\u2192";
  d.FlashErr = kScript;
  d.PostPath = "/agents/x/chat";
  d.ThreadPath = "javascript:alert(1)";
  d.Members = {"\"><script>m</script>"};
  // Live has to be true here, since the thread writes hx-get only while a run is going and the "#"
  // check below depends on it.
  d.Live = true;
  manifest::Manifest m;
  // The three properties land in different parts of the form: "q" has no resource and becomes the
  // prompt, with its description as placeholder, "f" becomes a file input and "K" a secret field.
  m.Inputs.Properties["q"].Description = kScript;
  m.Inputs.Properties["f"].Resource = "file_url";
  m.Inputs.Properties["K"].Resource = "api_secret";
  m.Inputs.Properties["K"].Description = kScript;
  m.Inputs.Properties["K"].WhereToGet = "javascript:alert(2)";
  d.Composer = buildComposer(&m);
  chatMsg running;
  running.RunID = 3;
  running.Prompt = kScript;
  running.Attachments = {"</span>" + kScript};
  running.State = "running";
  running.Running = true;
  running.StreamText = "</pre>" + kScript;
  running.Progress = kScript;
  chatMsg done;
  done.RunID = 2;
  done.State = "succeeded";
  done.OutputText = "</div>" + kScript;
  done.OutputJSON = "{\"a\": \"\\u003c/script\\u003e\"}";
  done.Steps = {{1, kScript, false, "", "</details>" + kScript, true}};
  chatMsg restored;
  restored.Restored = true;
  restored.State = "failed";
  restored.ErrMsg = kScript;
  // A failure with a traceback: the message and the folded traceback are
  // both text.
  chatMsg failed;
  failed.RunID = 4;
  failed.State = "failed";
  failed.ErrMsg = "E: </div>" + kScript + "\nTraceback (most recent call last):\n  File \"</pre>" + kScript +
                  "\", line 1\nE: </div>" + kScript;
  d.Msgs = {restored, done, running, failed};
  html::testing::CheckedDoc page;
  page.name = "chat.html";
  page.html = renderToString([&](html::Builder& b) { return chatPageView(b, d); });
  page.texts = {kScript, "</pre>" + kScript, "</div>" + kScript, "</details>" + kScript, "</span>" + kScript};
  // The member value must survive unchanged as an attribute, quote and bracket included, while the
  // script address given as ThreadPath must come out as "#".
  page.attrs = {{"value", "\"><script>m</script>"}, {"hx-get", "#"}};
  page.scripts = kLayoutScripts;
  page.scripts.push_back("/static/chat.js");
  html::testing::CheckedDoc frag;
  frag.name = "chat_thread.html";
  frag.html = renderToString([&](html::Builder& b) { return chatThreadView(b, d); });
  frag.fragment = true;
  // The traceback is expected without its last line, which repeats the error; that line is looked
  // for separately as the message.
  frag.texts = {kScript, "</pre>" + kScript, "E: </div>" + kScript,
                "Traceback (most recent call last):\n  File \"</pre>" + kScript + "\", line 1"};
  EXPECT_EQ(html::testing::CheckDocuments(dir.path(), {page, frag}), std::vector<std::string>{});
  // A where-to-get link that is not http, https or relative is not a link.
  EXPECT_EQ(page.html.find("where to get"), std::string::npos);
}

}  // namespace
}  // namespace qelconsole::testing
