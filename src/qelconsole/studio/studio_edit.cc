// The Studio editor: one project's files, the form posts that change them,
// and the test run, recorded in the run store and followed on the run page.
#include <fmt/format.h>

#include "agentspec/agentspec.h"
#include "base/json.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/core/http/flash.h"
#include "qelconsole/core/http/forms.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/core/runs/run_helpers.h"
#include "qelconsole/core/runs/runs.h"
#include "qelconsole/core/store_deps.h"
#include "qelconsole/studio/studio.h"
#include "qelconsole/studio/studio_internal.h"
#include "qelconsole/vault/vault_deps.h"

namespace qelconsole {

namespace {

// Shows a project's files in the editor and handles the posts that save, add, delete and test
// them. Every handler first resolves the project from the URL, and the posts then read their form
// within a limit. File changes go to the project folder and return to the editor with a flash
// message. A test run checks the saved project, turns the typed text into inputs, settles the
// secrets and only then starts a recorded run, so a refusal at an earlier step leaves no run
// behind.
constexpr size_t kPromptChars = 600;

// Every CR LF pair as one LF; a lone CR stays.
std::string unixLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Only the CR is dropped; the LF is copied on the next turn. "a\r\nb" becomes "a\nb", and
    // "\r\r\n" becomes "\r\n" because the first CR is not followed by an LF.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The test input as an object: blank and null give an empty one.
base::Result<base::Json> testInputs(std::string_view typed) {
  std::string text = base::TrimSpace(typed);
  if (text.empty()) return base::Json::object();
  // Text that does not parse returns from here with the parser's error, which the test handler
  // puts in its message.
  ORVEL_ASSIGN_OR_RETURN(base::Json v, base::Parse(text));
  if (v.is_null()) return base::Json::object();
  if (!v.is_object()) {
    return base::Fail(
        base::Error::New(fmt::format("a JSON {} is not an object of named values", base::JsonTypeName(v))));
  }
  return v;
}

}  // namespace

void studio::edit(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  auto files = qel::StudioFiles(p->Dir);
  if (!files) return httpserver::Error(w, "could not read the folder: " + files.error().message(), 500);
  httpserver::Values q = r.Query();
  studioEditData d;
  startPage(d, p->Slug + " \u2014 Studio", "studio", q);
  std::string asked = q.Get("file");
  // A name that may not be edited falls back to the default file. An editable name that cannot be
  // read stays selected, with an empty body and the read error as the flash unless one is already
  // set.
  if (!asked.empty() && qel::EditableFile(asked)) {
    d.File = asked;
  } else {
    d.File = contains(*files, "inference.py") ? "inference.py" : "agent.yaml";
  }
  if (auto body = qel::ReadStudioFile(p->Dir, d.File); body) {
    d.Body = std::move(*body);
  } else if (d.FlashErr.empty()) {
    d.FlashErr = withoutQel(body.error());
  }
  d.Acct = account(rt, r, false);
  d.Project = rowOf(*p);
  for (const auto& f : *files) d.Files.push_back(studioFileView{f, f == d.File});
  d.CanDel = d.File != "agent.yaml";
  // An empty problem text is the sign of success, and the package is read only in that case.
  auto [pkg, problem] = qel::ValidateStudioProject(p->Dir);
  if (!problem.empty()) {
    d.Problem = cutPrefix(problem, "agentspec: ");
  } else {
    d.Ready = true;
    d.Summary = fmt::format("{} file(s), entry {}", pkg.SourceFiles.size(), pkg.EntryFile);
    for (const auto& in : pkg.AgentSpec.Inputs) {
      if (secretInput(in)) d.Secrets.push_back(studioSecret{in.Name, in.Description});
    }
  }
  if (d.Acct.OK() && d.Acct.Linked && !p->Name.empty()) {
    auto agents = rt->storeDeps->MyAgents(r.ctx);
    if (!agents) {
      // The page still renders when the store cannot list the agents; the flag marks the pushed
      // state as unknown rather than as not pushed.
      d.OfflineP = true;
    } else {
      for (const auto& a : *agents) {
        if (a.Slug == p->Name) d.Pushed = remoteView(a);
      }
    }
  }
  render(w, 200, "studio_edit", [&](html::Builder& b) { return studioEditView(b, d); });
}

void studio::save(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  auto form = studioForm(r, kLargeForm);
  if (!form) {
    return redirectWithFlash(w, r, projectPath(p->Slug), "",
                             "That file was too large to save (a module can be at most 64 KiB).");
  }
  std::string file = form->Get("file");
  std::string back = projectPath(p->Slug) + "?file=" + httpclient::QueryEscape(file);
  // Browsers send textarea text with CR LF line ends, so without the conversion each save would
  // put them into the file.
  if (auto st = qel::WriteStudioFile(p->Dir, file, unixLineEnds(form->Get("body"))); !st) {
    return redirectWithFlash(w, r, back, "", withoutQel(st.error()));
  }
  redirectWithFlash(w, r, back, "Saved.", "");
}

void studio::fileNew(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  std::string back = projectPath(p->Slug);
  std::string name = moduleFileName(form->Get("name"));
  // The two named files are refused here although saving may accept them, since this form only
  // adds modules.
  if (!qel::EditableFile(name) || name == "agent.yaml" || name == "requirements.txt") {
    return redirectWithFlash(w, r, back, "",
                             "Name a new module like helpers.py: letters, digits, dashes and underscores, no folders.");
  }
  auto files = qel::StudioFiles(p->Dir);
  // Saving uses the same write call to replace a file's text, so a taken name has to be refused
  // first, or the existing module would be overwritten with a single newline.
  if (files && contains(*files, name)) return redirectWithFlash(w, r, back, "", name + " already exists.");
  if (auto st = qel::WriteStudioFile(p->Dir, name, "\n"); !st) {
    return redirectWithFlash(w, r, back, "", withoutQel(st.error()));
  }
  redirectWithFlash(w, r, back + "?file=" + httpclient::QueryEscape(name), "Created " + name + ".", "");
}

void studio::fileDelete(const std::shared_ptr<Runtime>& /*rt*/, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  auto form = studioForm(r, kSmallForm);
  if (!form) return badForm(w);
  std::string file = form->Get("file");
  std::string back = projectPath(p->Slug);
  if (auto st = qel::DeleteStudioFile(p->Dir, file); !st) {
    return redirectWithFlash(w, r, back, "", withoutQel(st.error()));
  }
  // The redirect names no file, because the deleted one can no longer be shown; the editor picks
  // its default.
  redirectWithFlash(w, r, back, "Deleted " + file + ".", "");
}

void studio::test(const std::shared_ptr<Runtime>& rt, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto p = project(w, r);
  if (!p) return;
  auto form = studioForm(r, kLargeForm);
  if (!form) return badForm(w);
  std::string back = projectPath(p->Slug);
  // The check reads the folder, so a test covers what was last saved, not text still unsaved in
  // the editor.
  auto [pkg, problem] = qel::ValidateStudioProject(p->Dir);
  if (!problem.empty())
    return redirectWithFlash(w, r, back, "", "Fix this first: " + cutPrefix(problem, "agentspec: "));
  auto inputs = testInputs(form->Get("inputs"));
  if (!inputs) {
    return redirectWithFlash(
        w, r, back, "",
        "The test input must be a JSON object, like {\"subject\": \"cats\"}: " + inputs.error().message());
  }

  std::vector<std::string> names;
  for (const auto& in : pkg.AgentSpec.Inputs) {
    if (secretInput(in)) names.push_back(in.Name);
  }
  // With no secret inputs the vault is not asked, and the empty map stands for a successful
  // lookup.
  base::Result<std::map<std::string, std::string>> vault = std::map<std::string, std::string>{};
  if (!names.empty()) vault = rt->vaultDeps->VaultResolve(names);
  // A value typed for an input is in the form field named "bind_" plus the input's name, such as
  // bind_API_KEY.
  credentialPlan plan = planCredentials(pkg.AgentSpec.Inputs, vault, rt->vaultDeps->VaultRunEnv(),
                                        [&](const std::string& name) { return form->Get("bind_" + name); });
  if (!plan.missing.empty()) {
    return redirectWithFlash(w, r, back, "",
                             plan.missing + " is required: add it to your Vault, or type a value in the test box.");
  }

  // The request carries the typed JSON, trimmed and cut by kPromptChars. Secret values are not
  // part of it; they go to the run through the options below.
  runRequest req{"run",
                 {p->Slug},
                 {"studio:" + p->Dir},
                 studioChatKey(p->Slug),
                 cutText(base::TrimSpace(form->Get("inputs")), kPromptChars),
                 {}};
  qel::RunOptions opts;
  opts.Inputs = std::move(*inputs);
  opts.Vars = std::move(plan.vars);
  opts.SkipDeps = form->Get("skip_deps") == "1";
  // The work owns what it needs: a shared pointer to the runtime, a copy of the folder path and
  // the moved options. Capturing the locals by reference would leave it with dangling ones if it
  // runs on after this handler returns. The event recorder is set inside because the run's id is
  // only known there.
  auto rec =
      startRun(rt, req, [rt, dir = p->Dir, opts = std::move(opts)](const base::Context& ctx, int64_t id) mutable {
        opts.OnEvent = eventRecorder(rt->store, id);
        return outcomeOf(rt->runDeps->RunFolder(ctx, dir, opts));
      });
  if (!rec) return redirectWithFlash(w, r, back, "", rec.error().message());
  // Status 303 makes the browser fetch the run page with GET, so reloading that page does not post
  // the test again.
  httpserver::Redirect(w, r, "/runs/" + std::to_string(rec->ID), 303);
}

}  // namespace qelconsole
