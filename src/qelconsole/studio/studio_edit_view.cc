// The "studio_edit" page: one project's files in an editor, its validation,
// the test form and the push and share controls.
#include "httpclient/url.h"
#include "qelconsole/studio/studio_internal.h"

namespace qelconsole {

namespace {

void pushSection(html::Builder& b, const studioEditData& d, const std::string& base) {
  b.elem("h2", "Push and share");
  // The order of these tests matters: an expired or offline account has its other fields empty, so
  // Linked is false there too. Testing Linked first would tell someone whose session ended to
  // connect GitHub.
  if (d.Acct.Expired()) {
    b.open("p", {{"class", "bad"}});
    b.text("The store no longer recognises this session: sign out and in again in ");
    b.elem("a", {{"href", "/settings"}}, "Settings");
    b.text(".");
    b.close("p");
  } else if (d.Acct.Offline()) {
    b.elem("p", {{"class", "hint"}},
           "Pushing and sharing need the store, which cannot be reached. Your files are safe here.");
  } else if (!d.Acct.Linked) {
    b.open("p", {{"class", "hint"}});
    b.text("Connect GitHub on the ");
    b.elem("a", {{"href", "/studio"}}, "Studio page");
    b.text(" to push and share.");
    b.close("p");
  } else if (d.Pushed) {
    // A known push record is tested before OfflineP, so it is shown even when that flag is set.
    b.open("p");
    b.text("Pushed as ");
    b.elem("span", {{"class", "mono"}}, d.Pushed->Ref);
    b.text(" (" + d.Pushed->Version + "), ");
    b.text(d.Pushed->Private ? "private: only you and the people it is shared with can use it."
                             : "public: listed in the store.");
    b.close("p");
  } else if (d.OfflineP) {
    b.elem("p", {{"class", "hint"}}, "Whether this agent was pushed could not be checked just now.");
  } else {
    b.elem("p", {{"class", "hint"}}, "Not pushed yet. A pushed agent is private until you share it.");
  }
  // The form stands outside the branches above and so appears in every account state; a push the
  // store turns down is reported by the handler's redirect.
  b.open("form", {{"method", "post"}, {"action", base + "/push"}, {"class", "inline"}});
  // Disabling only stops the browser; studio::push validates the folder again, since the files may
  // have changed after this page was drawn.
  b.elem("button", {{"type", "submit"}, html::Attr::Flag("disabled", !d.Ready)},
         d.Pushed ? "Push a new release" : "Push");
  b.close("form");
  if (d.Pushed) {
    b.text(" ");
    b.elem("a", {{"href", sharePath(d.Pushed->ID)}}, "Share\u2026");
  }
}

}  // namespace

base::Status studioEditView(html::Builder& b, const studioEditData& d) {
  // The slug is already escaped here, so the paths below append plain suffixes and must not escape
  // it again.
  const std::string base = projectPath(d.Project.Slug);
  headExtras extras;
  // Keeps typed code: "Test it" saves it first, leaving the page asks.
  extras.scripts = {"/static/studio.js"};
  layoutHead(b, d.meta, extras);
  flashBanners(b, d.Flash, d.FlashErr);
  b.elem("a", {{"class", "back"}, {"href", "/studio"}}, "\u2190 Studio");
  b.open("h1");
  b.text(d.Project.Name);
  // Without this test a project with no version would show a lone "v".
  if (!d.Project.Version.empty()) {
    b.text(" ");
    b.elem("span", {{"class", "hint"}}, "v" + d.Project.Version);
  }
  b.close("h1");
  b.open("p", {{"class", "hint"}});
  b.elem("span", {{"class", "mono"}}, d.Project.Dir);
  if (d.Project.External) b.text(" \u00b7 opened folder");
  b.close("p");
  // Ready picks between Summary and Problem, and the same flag disables both the test and the push
  // button.
  if (d.Ready) {
    b.elem("p", {{"class", "ok"}}, "\u2713 Valid and ready to run and push \u2014 " + d.Summary);
  } else {
    b.elem("p", {{"class", "bad"}}, d.Problem);
  }

  {
    // The inner braces end the file column before the editor column opens; without them the editor
    // would be nested inside the file list.
    auto cols = b.el("div", {{"class", "studio-cols"}});
    {
      auto left = b.el("div", {{"class", "studio-files"}});
      b.elem("h2", "Files");
      {
        auto list = b.el("ul", {{"class", "file-list"}});
        for (const auto& f : d.Files) {
          b.open("li");
          // An "&" or "#" in a file name would otherwise end the query value early and open the
          // wrong file.
          std::string href = base + "?file=" + httpclient::QueryEscape(f.Name);
          if (f.Current) {
            b.elem("a", {{"href", href}, {"class", "active"}, {"aria-current", "page"}}, f.Name);
          } else {
            b.elem("a", {{"href", href}}, f.Name);
          }
          b.close("li");
        }
      }
      b.open("form", {{"method", "post"}, {"action", base + "/files/new"}});
      // Inputs are opened and never closed because HTML gives them no end tag.
      b.open("input",
             {{"name", "name"}, {"type", "text"}, {"placeholder", "helpers.py"}, {"aria-label", "New file name"}});
      b.elem("button", {{"type", "submit"}, {"class", "btn small ghost"}}, "Add a file");
      b.close("form");
      b.elem("p", {{"class", "hint small"}}, "Modules sit next to inference.py; there are no folders.");
    }
    {
      auto right = b.el("div", {{"class", "studio-editor"}});
      // Multipart: a file of up to 64 KiB travels in one form post.
      b.open("form",
             {{"method", "post"}, {"action", base + "/save"}, {"enctype", "multipart/form-data"}, {"id", "save-form"}});
      // The save path carries no file name, so this hidden field is what ties the posted text to
      // its file.
      b.open("input", {{"type", "hidden"}, {"name", "file"}, {"value", d.File}});
      b.elem("label", {{"for", "body"}}, d.File);
      b.elem("textarea",
             {{"id", "body"},
              {"name", "body"},
              {"class", "code"},
              {"rows", "24"},
              {"spellcheck", "false"},
              {"autocomplete", "off"}},
             d.Body);
      b.elem("button", {{"type", "submit"}}, "Save");
      b.elem("span", {{"class", "hint"}, {"id", "unsaved-note"}, html::Attr::Flag("hidden", true)}, "unsaved changes");
      b.close("form");
      // Deleting needs a form of its own, placed after the save form has closed, because HTML
      // forms cannot be nested. It posts only the file name, not the text in the editor.
      if (d.CanDel) {
        b.open("form",
               {{"method", "post"}, {"action", base + "/files/delete"}, {"data-confirm", "Delete " + d.File + "?"}});
        b.open("input", {{"type", "hidden"}, {"name", "file"}, {"value", d.File}});
        b.elem("button", {{"type", "submit"}, {"class", "btn small danger"}}, "Delete " + d.File);
        b.close("form");
      }
    }
  }

  b.elem("h2", "Test");
  {
    auto card = b.el("div", {{"class", "card"}});
    b.elem("p", {{"class", "hint"}},
           "The folder runs on this machine exactly like an installed agent. The input below becomes its "
           "previous_output.");
    b.open("form", {{"method", "post"},
                    {"action", base + "/test"},
                    {"enctype", "multipart/form-data"},
                    {"autocomplete", "off"},
                    {"id", "test-form"}});
    b.elem("label", {{"for", "inputs"}}, "Input (a JSON object)");
    b.elem("textarea",
           {{"id", "inputs"}, {"name", "inputs"}, {"rows", "3"}, {"placeholder", "{\"subject\": \"cats\"}"}}, "");
    for (const auto& s : d.Secrets) {
      // The prefix keeps credential fields apart from the form's own "inputs" and "skip_deps": a
      // secret named "inputs" posts as "bind_inputs".
      std::string id = "bind_" + s.Name;
      std::string label = s.Name + ": from your Vault; a value typed here overrides it for this run";
      if (!s.Desc.empty()) label += " (" + s.Desc + ")";
      b.elem("label", {{"for", id}}, label);
      // Typed values are never filled back in.
      b.open("input", {{"id", id}, {"name", id}, {"type", "password"}, {"autocomplete", "off"}});
    }
    b.open("label", {{"class", "check"}});
    // An unticked box is left out of the post altogether; a ticked one sends skip_deps=1.
    b.open("input", {{"type", "checkbox"}, {"name", "skip_deps"}, {"value", "1"}});
    b.text(" Skip installing requirements (for agents that need no extra packages)");
    b.close("label");
    b.elem("button", {{"type", "submit"}, html::Attr::Flag("disabled", !d.Ready)}, "Test it");
    // Where the page script says why a save before the test was refused.
    b.elem("p",
           {{"class", "flash err save-refused"},
            {"id", "test-save-error"},
            {"role", "alert"},
            html::Attr::Flag("hidden", true)},
           "");
    b.close("form");
  }

  // Called after the test form has closed, since it opens a form itself.
  pushSection(b, d, base);

  // Only an opened folder can be removed from the list this way.
  if (d.Project.External) {
    b.open("form", {{"method", "post"},
                    {"action", base + "/forget"},
                    {"data-confirm", "Remove this folder from Studio? Its files are not deleted."}});
    b.elem("button", {{"type", "submit"}, {"class", "btn danger"}}, "Remove from Studio");
    b.close("form");
    b.elem("p", {{"class", "hint"}}, "The folder and its files stay where they are.");
  }
  layoutFoot(b);
  return {};
}

}  // namespace qelconsole
