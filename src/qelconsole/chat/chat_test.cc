// The chat pages: the composer, the binding of a post, output texts, and
// the pages over real HTTP with stand-in agents, the chat history in a
// real conversations.db.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "httpclient/url.h"
#include "qelconsole/chat/chat_deps.h"
#include "qelconsole/chat/chat_internal.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/run_deps.h"
#include "qelconsole/vault/vault_deps.h"
#include "testsupport/env_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// With no arguments this is a plain input. The resource string is what the tables vary, because
// buildComposer sorts a field under text, files or secrets by it.
manifest::Property prop(std::string resource = "", std::string desc = "") {
  manifest::Property p;
  p.Description = desc;
  p.Resource = resource;
  return p;
}

// Flattens fields to their names, with "*" after a required one, so that comparing one vector
// checks membership, order and the required mark together: a required "topic" becomes "topic*".
std::vector<std::string> names(const std::vector<composerField>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Name + (f.Required ? "*" : ""));
  return out;
}

TEST(Composer, Order) {
  struct Case {
    const char* name;
    manifest::Manifest m;
    // The expected values, in the form names() gives: the one field behind the message box in
    // `prompt`, the rest by group. An empty `audioTarget` also means that no audio is accepted.
    bool freeForm;
    std::string prompt;
    std::vector<std::string> text, files, secrets;
    std::string audioTarget;
  };
  manifest::Manifest plain;
  plain.Inputs.Properties = {{"topic", prop()}, {"tone", prop()}, {"notes", prop()}};
  // The list repeats a name and holds one that no property declares. The expected composer has
  // "topic" once, as the prompt, and nothing for "missing"; "notes" and "tone" are left as
  // optional text fields in ascending order.
  plain.Inputs.Required = {"topic", "missing", "topic"};
  manifest::Manifest secretOnly;
  secretOnly.Inputs.Properties = {{"KEY", prop("api_secret")}};
  manifest::Manifest audio;
  // One field of each resource kind. "b" is listed before "a", yet both the file fields and the
  // audio target are expected in ascending order, so "a" comes first. The resource "other" is
  // neither file nor secret, so "q" counts as text and becomes the prompt.
  audio.Inputs.Properties = {{"b", prop("file_url")},
                             {"a", prop("knowledge_handle")},
                             {"db", prop("db_connection")},
                             {"llm", prop("llm_credential")},
                             {"q", prop("other")}};
  audio.Inputs.Media.Modality = "audio";
  // Only the case of the modality differs from the manifest above, so a different audio target can
  // come from nothing but an exact comparison with "audio".
  manifest::Manifest upperAudio = audio;
  upperAudio.Inputs.Media.Modality = "Audio";
  std::vector<Case> cases = {
      {"no properties", manifest::Manifest{}, true, "", {}, {}, {}, ""},
      {"required first, then ascending", plain, false, "topic*", {"notes", "tone"}, {}, {}, ""},
      {"secret only is free-form", secretOnly, true, "", {}, {}, {"KEY"}, ""},
      {"audio target is the first file field", audio, false, "q", {}, {"a", "b"}, {"db", "llm"}, "a"},
      {"Audio does not count", upperAudio, false, "q", {}, {"a", "b"}, {"db", "llm"}, ""},
  };
  for (const auto& c : cases) {
    composer got = buildComposer(&c.m);
    EXPECT_EQ(got.FreeForm, c.freeForm) << c.name;
    // A free-form composer has an unnamed prompt that is not required, which this expression turns
    // into the empty string of the table.
    EXPECT_EQ(got.Prompt.Name + (got.Prompt.Required ? "*" : ""), c.prompt) << c.name;
    EXPECT_EQ(names(got.TextFields), c.text) << c.name;
    EXPECT_EQ(names(got.FileFields), c.files) << c.name;
    EXPECT_EQ(names(got.SecretFields), c.secrets) << c.name;
    EXPECT_EQ(got.AudioTarget, c.audioTarget) << c.name;
    EXPECT_EQ(got.AcceptsAudio, !c.audioTarget.empty()) << c.name;
  }
  // No manifest at all must behave like one without inputs; the null manifests in the BindPost
  // cases go through this path.
  EXPECT_TRUE(buildComposer(nullptr).FreeForm);
}

// The qel-attach- files in a folder.
std::vector<std::string> attachFiles(const std::string& dir) {
  // A folder that cannot be opened gives an empty list, like one without such files. The order is
  // whatever readdir returns, which does not matter here because callers only compare with the
  // empty list.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with("qel-attach-")) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// A spilled part of `size` bytes (sparse).
httpserver::SpilledFile spilled(const testsupport::TempDir& d, std::string field, std::string filename, off_t size) {
  // Field, file name and size are all part of the path, so the two parts of one case never share a
  // file: "spill-file_a-a.bin-10" beside "spill-file_b-big.bin-5242881".
  std::string path = d.file("spill-" + field + "-" + filename + "-" + std::to_string(size));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Extending an empty file gives it the wanted length without writing the bytes, which keeps the
  // cases of 5 MB and more quick. The size in the returned struct matches the file on disk.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return {field, filename, "application/octet-stream", path, size};
}

TEST(BindPost, Cases) {
  // Uploads lie in `spill` and staged copies are expected in `tmp`, so counting the qel-attach-
  // files in `tmp` sees only what bindPost made. TMPDIR has to be set before the first bindPost.
  testsupport::TempDir spill;
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());

  manifest::Manifest plain;
  plain.Inputs.Properties = {{"topic", prop()}, {"tone", prop()}};
  plain.Inputs.Required = {"topic"};
  manifest::Manifest secrets;
  secrets.Inputs.Properties = {{"OPENAI_API_KEY", prop("api_secret")}, {"DB", prop("db_connection")}};
  secrets.Inputs.Required = {"DB"};
  manifest::Manifest files;
  files.Inputs.Properties = {{"a", prop("file_url")}, {"b", prop("file_url")}, {"q", prop()}};
  files.Inputs.Required = {"b"};

  // Two sources: the first answers for the names it is asked for, the second gives the whole run
  // environment. Both hold OPENAI_API_KEY, with different values, so the value that reaches `vars`
  // shows which source won. OPENAI_BASE_URL is not declared by the manifest and is still expected
  // among the variables.
  bindingVault vault{
      [](const std::vector<std::string>& names) -> base::Result<std::map<std::string, std::string>> {
        std::map<std::string, std::string> out;
        for (const auto& n : names) {
          if (n == "OPENAI_API_KEY") out[n] = "vault-key";
        }
        return out;
      },
      []() -> base::Result<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"OPENAI_API_KEY", "env-key"}, {"OPENAI_BASE_URL", "http://m"}};
      }};

  struct Case {
    const char* name;
    const manifest::Manifest* m;
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<httpserver::SpilledFile> files;
    std::string err;
    // Left null by a case that writes {}, and then not compared; the secret cases use this because
    // they are about `vars`.
    base::Json inputs;
    std::map<std::string, std::string> vars;  // checked keys only
    std::string prompt;
  };
  // A free-form message has to arrive under every key that freeFormPromptKeys returns, so the
  // expected object is built from that list and follows it when it changes.
  base::Json hi = base::Json::object();
  for (const auto& k : freeFormPromptKeys()) hi[k] = "hi";
  // Raw JSON is laid over the message: its "prompt" replaces "hi" and "n" is added, while the
  // other prompt keys keep "hi". The prompt text shown for the turn stays what was typed, "hi".
  base::Json merged = hi;
  merged["prompt"] = "x";
  merged["n"] = 2;
  // The limit is 5 * 1024 * 1024 = 5242880 bytes: a file of exactly that size is taken and one of
  // 5242881 is refused. A file part with no name and no bytes counts as not sent, so a required
  // one is reported missing. With declared inputs the malformed "{bad" causes no error, because
  // the raw JSON field is not used there, and a blank optional value such as " " leaves its key
  // out altogether.
  std::vector<Case> cases = {
      {"free-form message", nullptr, {{"prompt", " hi "}}, {}, "", hi, {}, "hi"},
      {"raw JSON merged",
       nullptr,
       {{"prompt", "hi"}, {"inputs", "{\"prompt\": \"x\", \"n\": 2}"}},
       {},
       "",
       merged,
       {},
       "hi"},
      {"raw JSON alone is the prompt text",
       nullptr,
       {{"inputs", "{\"n\": 2}"}},
       {},
       "",
       base::Json{{"n", 2}},
       {},
       "{\"n\": 2}"},
      {"raw JSON array refused",
       nullptr,
       {{"inputs", "[1, 2]"}},
       {},
       "advanced inputs must be a JSON object: json: cannot read array into inputs (an object)",
       {},
       {},
       ""},
      {"declared, optional left out",
       &plain,
       {{"in_topic", "t"}, {"in_tone", " "}, {"inputs", "{bad"}},
       {},
       "",
       base::Json{{"topic", "t"}},
       {},
       "t"},
      {"required plain input", &plain, {{"in_tone", "x"}}, {}, "\"topic\" is required", {}, {}, ""},
      {"typed binding wins",
       &secrets,
       {{"prompt", "p"}, {"bind_OPENAI_API_KEY", "typed"}, {"bind_DB", "d"}},
       {},
       "",
       {},
       {{"OPENAI_API_KEY", "typed"}, {"DB", "d"}, {"OPENAI_BASE_URL", "http://m"}},
       "p"},
      {"vault key wins over the run environment",
       &secrets,
       {{"bind_DB", "d"}},
       {},
       "",
       {},
       {{"OPENAI_API_KEY", "vault-key"}},
       ""},
      {"required secret",
       &secrets,
       {},
       {},
       "connection setting \"DB\" is required \u2014 add it to your Vault or open the drawer below the message box",
       {},
       {},
       ""},
      {"attachment at the limit",
       &files,
       {{"in_q", "q"}},
       {spilled(spill, "file_b", "b.bin", 5242880)},
       "",
       base::Json{{"q", "q"}},
       {},
       "q"},
      {"attachment over the limit, earlier one deleted",
       &files,
       {{"in_q", "q"}},
       {spilled(spill, "file_a", "a.bin", 10), spilled(spill, "file_b", "big.bin", 5242881)},
       "attachment big.bin is too large (limit 5 MB)",
       {},
       {},
       ""},
      {"required attachment missing, earlier one deleted",
       &files,
       {{"in_q", "q"}},
       {spilled(spill, "file_a", "a.bin", 10), spilled(spill, "file_b", "", 0)},
       "attachment \"b\" is required",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    httpserver::MultipartForm form;
    for (const auto& [k, v] : c.values) form.values.Add(k, v);
    form.files = c.files;
    // Built outside the inner block, so the composer outlives the bound post made from it.
    composer comp = buildComposer(c.m);
    {
      // The result lives only in this inner block. Its end destroys the bound post, and the last
      // check of the loop then expects the staged files to be gone.
      auto got = bindPost(form, comp, vault);
      if (!c.err.empty()) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.err) << c.name;
        // Checked while the failed result still exists, so bindPost itself must have deleted what
        // it staged before the error: in the over-limit case a.bin was accepted first and must not
        // stay behind.
        EXPECT_EQ(attachFiles(tmp.path()), std::vector<std::string>{}) << c.name;
      } else {
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        // A null expectation skips the comparison; it does not demand empty inputs.
        if (!c.inputs.is_null()) {
          EXPECT_EQ(got->inputs, c.inputs) << c.name;
        }
        // Indexing adds an empty string for a key that is absent, so a missing variable shows up
        // as a mismatch with the expected text.
        for (const auto& [k, v] : c.vars) EXPECT_EQ(got->vars[k], v) << c.name << " " << k;
        EXPECT_EQ(got->promptText, c.prompt) << c.name;
        // Only the case at the limit succeeds with a file, which is why the size is fixed here. A
        // new successful case with a smaller attachment would need its own expected size.
        for (const auto& [field, path] : got->files) {
          struct stat st {};
          ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
          // Attachments may be private, so the staged copy must be readable and writable by its
          // owner alone.
          EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
          EXPECT_EQ(st.st_size, 5242880) << c.name;
          EXPECT_TRUE(base::HasPrefix(base::BaseName(path), "qel-attach-")) << c.name;
        }
      }
    }
    form.files.clear();  // the spill files belong to the fixture
    // The staged files go with the bound post.
    EXPECT_EQ(attachFiles(tmp.path()), std::vector<std::string>{}) << c.name;
  }
}

// The choice runs in steps. Declared outputs that are not blank come first, joined by an empty
// line in ascending order, so "details" precedes "summary". Then come known keys such as "answer"
// and "result", with blank ones passed over. Last, a lone string under any other key is used,
// while two such strings are ambiguous and give no text.
TEST(OutputText, Cases) {
  manifest::Manifest declared;
  declared.Outputs.Properties = {{"summary", prop()}, {"details", prop()}};
  struct Case {
    const char* name;
    const manifest::Manifest* m;
    base::Json out;
    std::string want;
  };
  // Blankness is judged on the trimmed text but the value is returned as it was: " " is skipped,
  // while " padded " keeps its spaces.
  std::vector<Case> cases = {
      {"blank answer skipped", nullptr, {{"answer", " "}, {"result", "42"}}, "42"},
      {"two strings, no answer key", nullptr, {{"x", "a"}, {"y", "b"}}, ""},
      {"one string anywhere", nullptr, {{"x", "a"}, {"n", 1}}, "a"},
      {"declared in ascending order", &declared, {{"summary", "S"}, {"details", "D"}, {"answer", "A"}}, "D\n\nS"},
      {"declared blank falls back", &declared, {{"summary", " "}, {"answer", "A"}}, "A"},
      {"untrimmed value kept", nullptr, {{"answer", " padded "}}, " padded "},
  };
  for (const auto& c : cases) EXPECT_EQ(outputText(c.m, c.out), c.want) << c.name;
}

// ---- the pages over HTTP ----

qel::InstalledAgent agent(std::string id, std::string ref, std::optional<manifest::Manifest> spec = std::nullopt) {
  // Only id-files is given a spec, so its tests post "in_prompt" and "file_doc"; the agents
  // without one take the bare "prompt" field of a free-form composer.
  qel::InstalledAgent a;
  a.Manifest.AgentID = id;
  a.Manifest.Ref = ref;
  a.Spec = spec;
  return a;
}

// Stand-in agents: "echo" answers {"answer": "echo: " + prompt} after
// streaming two tokens; "fail" fails; "slow" waits until released; "gone"
// is found and then removed: its run finds no agent of its id in the
// (empty) library of the test's home.
struct Agents {
  // Guards the three members below, which the run callbacks use on the console's threads while the
  // test's thread releases the slow agent.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<qel::RunOptions> runs;
  std::vector<std::vector<std::string>> flows;

  // The callbacks capture `this`, so an Agents object must outlive each console built from its
  // deps. The tests declare it before the console, which makes the console go first.
  DepsOf<RunDeps, NoVault> deps() {
    DepsOf<RunDeps, NoVault> d;
    // Finds an agent by id or by reference, and either way returns both. The pages redirect to the
    // id and start runs with it, which is why Run below compares with ids only.
    d.Resolve = [](const std::string& ref) -> base::Result<qel::InstalledAgent> {
      if (ref == "id-echo" || ref == "acme/echo") return agent("id-echo", "acme/echo");
      if (ref == "id-fail" || ref == "acme/fail") return agent("id-fail", "acme/fail");
      if (ref == "id-slow" || ref == "acme/slow") return agent("id-slow", "acme/slow");
      if (ref == "id-gone" || ref == "acme/gone") return agent("id-gone", "acme/gone");
      if (ref == "id-files" || ref == "acme/files") {
        // The one agent with declared inputs: a required text prompt and an optional file, so
        // sends to it exercise staging.
        manifest::Manifest m;
        m.Inputs.Properties = {{"prompt", prop()}, {"doc", prop("file_url")}};
        m.Inputs.Required = {"prompt"};
        return agent("id-files", "acme/files", m);
      }
      return base::Fail(base::Error::New("no such agent"));
    };
    d.Run = [this](const base::Context&, const std::string& ref,
                   const qel::RunOptions& o) -> base::Result<qel::RunResult> {
      {
        // The options are recorded before any waiting, so a test can look at a run that is still
        // held. Waiting gives up the mutex, which lets releaseSlow take it, and the 20 second
        // bound keeps a failed test from hanging. The block ends the lock before events are sent.
        std::unique_lock<std::mutex> l(mu);
        runs.push_back(o);
        if (ref == "id-slow") cv.wait_for(l, 20s, [&] { return release; });
      }
      if (ref == "id-fail") return base::Fail(base::Error::New("agent exited with status 3"));
      if (ref == "id-gone") {
        // Uses the real lookup on the test's empty library, so the console has to deal with the
        // genuine "not found" error. Should an agent be found after all, the other message makes
        // the test fail with a clear cause.
        auto found = qel::ResolveInstalled(ref);
        return base::Fail(found ? base::Error::New("the library was not empty") : found.error());
      }
      // Leaves by exception instead of a failed result, to exercise the path where a run's task
      // must still finish its record.
      if (ref == "id-files" && o.Inputs && o.Inputs->value("prompt", "") == "throw") {
        throw std::runtime_error("reader broke");
      }
      // The tokens spell "Hello", which the result never contains, so "echo: " on a page must come
      // from the result and not from the streamed text.
      for (const char* t : {"Hel", "lo"}) {
        qel::Event ev;
        ev.Kind = "token";
        ev.Text = t;
        o.OnEvent(ev);
      }
      std::string prompt = o.Inputs ? o.Inputs->value("prompt", "") : "";
      qel::RunResult r;
      r.OK = true;
      r.Result = base::Json{{"answer", "echo: " + prompt}};
      // Reads each staged file during the run and puts its content into the result under "file_"
      // and the field's name. "file body" in the output thus proves that the file was there while
      // the agent worked.
      for (const auto& [k, path] : o.Files) {
        auto data = base::ReadFile(path);
        (*r.Result)["file_" + k] = data ? *data : "unreadable";
      }
      return r;
    };
    // Reports each member with its number counted from 1, as in 1 of 2 and then 2 of 2, and
    // answers with the member's own name. The flow's final output is a different text, so a page
    // check can tell the members' outputs from the final one.
    d.RunFlow = [this](const base::Context&, const std::vector<std::string>& refs, const qel::RunOptions&,
                       const qel::FlowMemberFunc& progress) {
      {
        std::lock_guard<std::mutex> l(mu);
        flows.push_back(refs);
      }
      qel::FlowOutcome out;
      for (size_t i = 0; i < refs.size(); i++) {
        progress(static_cast<int>(i + 1), static_cast<int>(refs.size()), refs[i]);
        out.Result.Members.push_back({static_cast<int>(i + 1), refs[i], true, base::Json{{"answer", refs[i]}}, ""});
      }
      out.Result.OK = true;
      out.Result.Output = base::Json{{"answer", "flow done"}};
      return out;
    };
    return d;
  }
  void releaseSlow() {
    std::lock_guard<std::mutex> l(mu);
    // Stays set, so a slow run started after this call does not wait at all.
    release = true;
    cv.notify_all();
  }
};

// Waits (bounded) until no run is active, following each running run's
// feed until that run has ended.
void waitIdle(ServedConsole& c) {
  // One deadline covers the whole wait. The time left is worked out anew for each run, so several
  // slow runs share the 20 seconds instead of getting 20 seconds each.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c.store().anyActive() && std::chrono::steady_clock::now() < deadline) {
    // The outer loop asks again after each pass, because the list is only a snapshot and a run may
    // have started since.
    for (const auto& r : c.store().recent(kMaxRuns)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      waitRun(
          c.store(), r.ID, [](const runRecord& rec) { return rec.ended(); }, left);
    }
  }
  // A failed ASSERT returns from this helper only; the test that called it goes on, with the
  // failure recorded.
  ASSERT_FALSE(c.store().anyActive());
  // Ended records do not yet mean that the tasks behind them have returned. Callers check staged
  // files and logged lines next, so the tasks are waited for as well.
  ASSERT_TRUE(ServerPeer::waitTasks(*c.console, 20s));
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
  return n;
}

TEST(ChatPages, Targets) {
  testsupport::TempHome home;
  Agents agents;
  ServedConsole c{agents.deps()};
  struct Case {
    const char* target;
    int status;
    std::string location;
  };
  // A flow needs two named members. The "+" in a query decodes to a space, so that member is blank
  // and does not count, and the request goes to the page for a new flow. With two real names an
  // unknown one gives 404 instead.
  std::vector<Case> cases = {
      {"/agents/acme%2Fecho/chat", 200, ""},
      {"/agents/nope/chat", 404, ""},
      {"/flows/chat", 303, "/flows/new"},
      {"/flows/chat?members=acme/echo", 303, "/flows/new"},
      {"/flows/chat?members=acme/echo&members=+", 303, "/flows/new"},
      {"/flows/chat?members=nope&members=acme/echo", 404, ""},
      {"/flows/chat?members=acme/echo&members=acme/fail", 200, ""},
      {"/agents/acme%2Fecho/chat/thread", 200, ""},
  };
  for (const auto& k : cases) {
    auto r = c.fetch("GET", k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    // An empty location means that the header is not checked.
    if (!k.location.empty()) {
      EXPECT_EQ(r.header("Location"), k.location) << k.target;
    }
  }
  // Asked for by reference, the page posts to the agent's id, so its address stays the same for
  // either way of naming the agent.
  auto page = c.fetch("GET", "/agents/acme%2Fecho/chat");
  EXPECT_NE(page.body.find("action=\"/agents/id-echo/chat\""), std::string::npos);
  EXPECT_NE(page.body.find("No conversation yet \u2014 say something below."), std::string::npos);
  EXPECT_EQ(page.body.find("hx-trigger"), std::string::npos);  // an empty thread does not poll
  // The loop choice comes from the query and must show twice: in the sentence about the members
  // and as a form value that the next send carries along. The apostrophe is expected in its
  // escaped form.
  auto flow = c.fetch("GET", "/flows/chat?members=acme/echo&members=acme/fail&strategy_mode=loop&max_turns=3");
  EXPECT_NE(flow.body.find("acme/echo \u21c4 acme/fail \u2014 looping \u00b7 up to 3 turns, or until an agent says "
                           "it&#39;s done"),
            std::string::npos)
      << flow.body;
  EXPECT_NE(flow.body.find("name=\"max_turns\" value=\"3\""), std::string::npos);
  // Without a strategy the same members form a chain, shown with a one-way arrow and no turn
  // limit.
  auto plainFlow = c.fetch("GET", "/flows/chat?members=acme/echo&members=acme/fail");
  EXPECT_NE(plainFlow.body.find("acme/echo \u2192 acme/fail \u2014 your message drives the first member"),
            std::string::npos);
}

TEST(ChatPages, SendStreamStoreAndRestart) {
  testsupport::TempHome home;
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  Agents agents;
  // One character over what a record keeps, the smallest prompt that gets shortened.
  std::string prompt601(601, 'x');
  {
    ServedConsole c{agents.deps()};
    // Runs are numbered from 1 in the order they start, over all agents of the console. This test
    // makes 1 and 2 with echo, 3 and 4 with files, 5 with fail and 6 with slow; a send added in
    // between shifts the numbers checked further down.
    auto r = c.fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", "hi"}}));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), "/agents/id-echo/chat");
    waitIdle(c);
    auto thread = c.fetch("GET", "/agents/id-echo/chat/thread");
    EXPECT_NE(thread.body.find("echo: hi"), std::string::npos) << thread.body;
    EXPECT_NE(thread.body.find("href=\"/runs/1\""), std::string::npos);
    // Recorded in the history and in the run store: shown once.
    EXPECT_EQ(count(thread.body, "echo: hi"), 2u) << thread.body;  // the answer and the raw output
    EXPECT_EQ(count(thread.body, "class=\"turn\""), 1u) << thread.body;

    // A 601-rune prompt: the record keeps 600 and "…", the agent all.
    c.fetch("POST", "/agents/id-echo/chat", {kMultipart}, multipart({{"prompt", "", prompt601}}));
    waitIdle(c);
    EXPECT_EQ(c.store().get(2)->Prompt, std::string(600, 'x') + "\u2026");
    // Read without the mutex, which is possible because waitIdle has seen the run's task finish.
    EXPECT_EQ(agents.runs.back().Inputs->value("prompt", ""), prompt601);

    // An attachment is staged for the run and deleted when it ends.
    c.fetch("POST", "/agents/id-files/chat", {kMultipart},
            multipart({{"in_prompt", "", "with file"}, {"file_doc", "a.txt", "file body"}}));
    waitIdle(c);
    EXPECT_EQ(c.store().get(3)->Attachments, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(c.store().get(3)->Output->value("file_doc", ""), "file body");
    EXPECT_EQ(attachFiles(tmp.path()), std::vector<std::string>{});
    // A run task that throws still finishes its record, stores the
    // exchange and deletes its staged files.
    c.fetch("POST", "/agents/id-files/chat", {kMultipart},
            multipart({{"in_prompt", "", "throw"}, {"file_doc", "b.txt", "x"}}));
    waitIdle(c);
    EXPECT_EQ(c.store().get(4)->State, "failed");
    EXPECT_EQ(c.store().get(4)->ErrMsg, "the run stopped unexpectedly: reader broke");
    EXPECT_EQ(attachFiles(tmp.path()), std::vector<std::string>{});
    auto withFile = c.fetch("GET", "/agents/id-files/chat/thread");
    // The attachment's pill: its name after an inline icon, never an emoji.
    EXPECT_NE(withFile.body.find("</svg>a.txt</span>"), std::string::npos) << withFile.body;
    EXPECT_EQ(withFile.body.find("\U0001F4CE"), std::string::npos);

    // A failed run.
    c.fetch("POST", "/agents/acme%2Ffail/chat", {kMultipart}, multipart({{"prompt", "", "break"}}));
    waitIdle(c);
    auto failed = c.fetch("GET", "/agents/id-fail/chat/thread");
    EXPECT_NE(failed.body.find("bubble agent err"), std::string::npos);
    EXPECT_NE(failed.body.find("agent exited with status 3"), std::string::npos);

    // Busy: a second send while the first runs is refused, naming the
    // agent by its reference, not by its id; the page's Send says so.
    c.fetch("POST", "/agents/acme%2Fslow/chat", {kMultipart}, multipart({{"prompt", "", "one"}}));
    // The first run is held until releaseSlow, so the second send surely meets a running agent. It
    // is refused with a redirect that carries the message, and no record is made for it.
    auto busy = c.fetch("POST", "/agents/acme%2Fslow/chat", {kMultipart}, multipart({{"prompt", "", "two"}}));
    EXPECT_EQ(busy.status, 303);
    EXPECT_EQ(busy.header("Location"),
              "/agents/id-slow/chat?flasherr=" +
                  httpclient::QueryEscape("agent acme/slow is already running (run #6) \u2014 wait for it to finish"));
    // Only a thread with a running turn polls and names a run to stream from; the Targets test
    // checks that an empty one does not poll.
    auto live = c.fetch("GET", "/agents/id-slow/chat/thread");
    EXPECT_NE(live.body.find("hx-trigger=\"every 2s\""), std::string::npos);
    EXPECT_NE(live.body.find("data-stream-run=\"6\""), std::string::npos);
    auto page = c.fetch("GET", "/agents/id-slow/chat");
    EXPECT_NE(page.body.find("id=\"sendBtn\" disabled"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("Running\u2026</button>"), std::string::npos);
    // Must come before the wait: the slow agent would otherwise hold out for its own 20 seconds,
    // as long as waitIdle is willing to wait.
    agents.releaseSlow();
    waitIdle(c);
  }
  // After a restart the threads come back from the history.
  ServedConsole again{agents.deps()};
  // The block above has closed the first console, and the new one starts with an empty run store.
  // What it shows can only come from the history file, which also holds the long prompt in its
  // shortened form, and there are no runs left to link to.
  auto thread = again.fetch("GET", "/agents/id-echo/chat/thread");
  EXPECT_NE(thread.body.find("echo: hi"), std::string::npos);
  EXPECT_NE(thread.body.find(std::string(600, 'x') + "\u2026"), std::string::npos);
  EXPECT_EQ(thread.body.find("href=\"/runs/"), std::string::npos);
  auto failed = again.fetch("GET", "/agents/id-fail/chat/thread");
  EXPECT_NE(failed.body.find("agent exited with status 3"), std::string::npos);
  EXPECT_NE(failed.body.find("bubble agent err"), std::string::npos);
}

// An agent removed between the send that found it and its run: the turn
// fails with the plain line that it was removed, never the lookup's
// "no installed agent matches" of its id.
TEST(ChatPages, AnAgentRemovedAfterTheSendSaysSo) {
  testsupport::TempHome home;
  Agents agents;
  ServedConsole c{agents.deps()};
  auto r = c.fetch("POST", "/agents/acme%2Fgone/chat", {kMultipart}, multipart({{"prompt", "", "hi"}}));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/agents/id-gone/chat");
  waitIdle(c);
  EXPECT_EQ(c.store().get(1)->State, "failed");
  // The run was started with the id, yet the message names the agent by its reference, the name
  // the user knows.
  EXPECT_EQ(c.store().get(1)->ErrMsg, "qel: acme/gone was removed while it was starting");
  auto thread = c.fetch("GET", "/agents/id-gone/chat/thread");
  EXPECT_NE(thread.body.find("qel: acme/gone was removed while it was starting"), std::string::npos) << thread.body;
  EXPECT_EQ(thread.body.find("no installed agent"), std::string::npos) << thread.body;
}

// The turns' prompts of a thread, in order, as its page shows them.
std::vector<std::string> threadPrompts(const ServedConsole& c, const std::string& agent) {
  auto thread = c.fetch("GET", "/agents/" + agent + "/chat/thread");
  std::vector<std::string> out;
  // Each prompt is taken from after this opening tag up to the next "<". The text comes back as
  // the page holds it, with any escapes, so callers use prompts of plain letters, digits and
  // hyphens.
  const std::string open = "<div class=\"text\">";
  for (size_t p = thread.body.find(open); p != std::string::npos; p = thread.body.find(open, p + 1)) {
    size_t from = p + open.size();
    out.push_back(thread.body.substr(from, thread.body.find('<', from) - from));
  }
  return out;
}

// Two consoles of one home: a clear in one, then turns in both; after both
// restart, every turn made after the clear is in the history, and none
// made before it.
TEST(ChatPages, OneHistoryForEveryConsoleOfAHome) {
  testsupport::TempHome home;
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  Agents agents;
  // Waits for each turn to end before the next is sent, so turns made in two consoles have one
  // definite order in the shared history.
  auto send = [](ServedConsole& c, const std::string& prompt) {
    auto r = c.fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", prompt}}));
    EXPECT_EQ(r.status, 303);
    waitIdle(c);
  };
  {
    // Both consoles are open at once on the same home, so the clear made through `a` happens while
    // `b` already has the history in use.
    ServedConsole a{agents.deps()}, b{agents.deps()};
    send(a, "before-a");
    send(b, "before-b");
    auto cleared = a.fetch("POST", "/settings/history/clear", {"Content-Type: application/x-www-form-urlencoded"}, "");
    EXPECT_EQ(cleared.status, 303);
    EXPECT_NE(cleared.header("Location").find("flash="), std::string::npos) << cleared.header("Location");
    // These turns go through the console that did not do the clearing; they are the ones that
    // would be lost if it kept writing to a history that is no longer there.
    for (const char* p : {"after-b-1", "after-b-2", "after-b-3"}) send(b, p);
    send(a, "after-a");
    auto thread = b.fetch("GET", "/agents/id-echo/chat/thread");
    EXPECT_EQ(thread.body.find("not saved to history"), std::string::npos) << thread.body;
  }
  // Fresh consoles know nothing but the file. Both must show the same four turns in the order they
  // were made, and neither of the two from before the clear.
  ServedConsole a{agents.deps()}, b{agents.deps()};
  const std::vector<std::string> want = {"after-b-1", "after-b-2", "after-b-3", "after-a"};
  EXPECT_EQ(threadPrompts(a, "id-echo"), want);
  EXPECT_EQ(threadPrompts(b, "id-echo"), want);
}

// A history file that is not a database at all: the console starts
// without history, and the settings page's clear makes a fresh one that
// keeps the turns from then on.
TEST(ChatPages, AClearMendsAHistoryFileThatIsNotADatabase) {
  testsupport::TempHome home;
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  env.Set("TMPDIR", tmp.path());
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  // Written before the console starts, so it finds this file when it opens its history.
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home.path(), "conversations.db"), std::string(8192, 'z'), 0600));
  Agents agents;
  {
    ServedConsole c{agents.deps()};
    auto cleared = c.fetch("POST", "/settings/history/clear", {"Content-Type: application/x-www-form-urlencoded"}, "");
    EXPECT_EQ(cleared.status, 303);
    // The text "flasherr=" does not contain "flash=", so this matches only the message of success;
    // the next check rules out an error beside it.
    EXPECT_NE(cleared.header("Location").find("flash="), std::string::npos) << cleared.header("Location");
    EXPECT_EQ(cleared.header("Location").find("flasherr="), std::string::npos) << cleared.header("Location");
    auto r = c.fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", "kept"}}));
    EXPECT_EQ(r.status, 303);
    waitIdle(c);
  }
  ServedConsole c{agents.deps()};
  // The first console could have shown the turn from memory; a second one proves that it reached
  // the new file.
  EXPECT_EQ(threadPrompts(c, "id-echo"), std::vector<std::string>{"kept"});
}

// A small file system of its own for the home, filled up by the test:
// mounting one needs the rights the tests run with (root); without them
// the test says so and is skipped.
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    (void)base::MkdirAll(at_, 0700);
    // The limit of 2 MB applies to this mount alone, so filling it leaves the rest of the machine
    // untouched. errno is read right after the failure, before another call can change it.
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      why_ = std::string("mount a tmpfs: ") + base::ErrnoText(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    // A lazy unmount takes the mount out of the tree even if a file on it is still open, so the
    // enclosing temporary folder can be removed afterwards. For that order the TempDir has to be
    // declared before this object.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Writes one file until the file system has no room left.
  void fill() {
    int fd = ::open((at_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    for (;;) {
      // A short write goes round again; the loop ends only when nothing more can be written. The
      // filler stays in place, so the room is gone until the unmount.
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
    }
    ::close(fd);
  }

 private:
  std::string at_;
  std::string why_;
  bool mounted_ = false;
};

// A turn made while the disk is full is shown, says that it was not saved,
// and is logged; the console keeps working.
TEST(ChatPages, ATurnThatCouldNotBeStoredSaysSo) {
  testsupport::TempDir tmp;
  FullDisk disk(tmp.file("disk"));
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  testsupport::ScopedEnv env;
  // Temporary files stay on the ordinary disk and only the home lies on the small one, so the turn
  // itself runs normally and just the storing of it fails.
  env.Set("TMPDIR", tmp.path());
  env.Set("QEL_HOME", tmp.file("disk") + "/home");
  Agents agents;
  ServedConsole c{agents.deps()};
  // Made while there is room, so that the history is open and working before the disk fills up;
  // the empty note shows that this turn was stored.
  auto r = c.fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", "fits"}}));
  EXPECT_EQ(r.status, 303);
  waitIdle(c);
  EXPECT_EQ(c.store().get(1)->HistoryNote, "");

  disk.fill();
  // The answer repeats the prompt: pages more than the log has room for.
  const std::string big(20000, 'z');
  // Captures only the turn on the full disk. The capture ends after waitIdle, since the line is
  // logged from the run's own task.
  testing::internal::CaptureStderr();
  r = c.fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", big}}));
  EXPECT_EQ(r.status, 303);
  waitIdle(c);
  std::string logged = testing::internal::GetCapturedStderr();
  std::string note = c.store().get(2)->HistoryNote;
  // The record, the log and the page each have to give the cause, and it must be the disk's: the
  // word "full" rules out some other failure.
  EXPECT_TRUE(base::HasPrefix(note, "not saved to history: qel: ")) << note;
  EXPECT_NE(note.find("full"), std::string::npos) << note;
  EXPECT_NE(logged.find("console: a turn of \"id-echo\" was not saved to history: qel: "), std::string::npos) << logged;
  auto thread = c.fetch("GET", "/agents/id-echo/chat/thread");
  EXPECT_NE(thread.body.find("<div class=\"hint history-note\">not saved to history: "), std::string::npos)
      << thread.body;
  // One mark for two turns: the first was stored and must stay unmarked.
  EXPECT_EQ(count(thread.body, "not saved to history"), 1u);
  EXPECT_EQ(count(thread.body, "class=\"turn\""), 2u);
}

// A home that cannot be written: a file system of its own mounted
// read-only (which root cannot write either). Mounting needs the rights
// the tests run with; without them the case says so and is skipped.
class ReadOnlyHome {
 public:
  explicit ReadOnlyHome(const std::string& at) : at_(at) {
    (void)base::MkdirAll(at_, 0700);
    // Mounted read-only from the start, so nothing can be created in it and the history file
    // cannot come into being. Permission bits would not do, because root passes over them.
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
      why_ = std::string("mount a read-only tmpfs: ") + base::ErrnoText(errno);
      return;
    }
    mounted_ = true;
  }
  ~ReadOnlyHome() {
    // Undone only if the mount succeeded; otherwise the folder is an ordinary one and there is
    // nothing to detach.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  std::string why_;
  bool mounted_ = false;
};

// A history that cannot be opened: the console starts and logs why, every
// turn is shown as usual and marked as not saved with that cause, and the
// settings page names the problem; its clear is named for a damaged file
// (and makes it anew, after which turns are kept), while a history that
// cannot be opened otherwise has nothing to clear.
TEST(ChatPages, AHistoryThatCannotBeOpenedMarksEveryTurn) {
  struct Case {
    std::string kind;
    // Prepares the home before the console starts; null stands for the read-only mount, which
    // needs an object that lives as long as the case.
    std::function<void(const std::string& home)> make;
    bool damaged = false;
  };
  const std::vector<Case> cases = {
      {"damaged file",
       [](const std::string& home) {
         ASSERT_TRUE(base::MkdirAll(home, 0700));
         ASSERT_TRUE(base::WriteFile(base::JoinPath(home, "conversations.db"), std::string(8192, 'z'), 0600));
       },
       true},
      {"folder in its place",
       [](const std::string& home) { ASSERT_TRUE(base::MkdirAll(base::JoinPath(home, "conversations.db"), 0700)); }},
      {"read-only home", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env;
    env.Set("TMPDIR", tmp.path());
    const std::string home = tmp.file("home");
    env.Set("QEL_HOME", home);
    // Declared after the temporary folder and before the console, so at the end of a case the
    // console closes first, then the mount goes, then the folder.
    std::optional<ReadOnlyHome> readOnly;
    if (k.make) {
      k.make(home);
    } else {
      readOnly.emplace(home);
      if (!readOnly->mounted()) {
        // Skips this one case by hand, because GTEST_SKIP would leave the whole test.
        std::cout << "[  SKIPPED ] " << k.kind << ": " << readOnly->why() << "\n";
        continue;
      }
    }
    Agents agents;
    // The history is opened while the console starts, so only its construction is captured.
    testing::internal::CaptureStderr();
    auto c = std::make_unique<ServedConsole>(agents.deps());
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("console: history unavailable (qel: "), std::string::npos) << logged;
    for (const char* prompt : {"one", "two"}) {
      auto r = c->fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", prompt}}));
      EXPECT_EQ(r.status, 303);
      waitIdle(*c);
    }
    auto thread = c->fetch("GET", "/agents/id-echo/chat/thread");
    // The note is expected on both turns, with the cause, and not just on the first one after the
    // failure.
    const std::string note =
        "<div class=\"hint history-note\">not saved to history: the history could not be opened (qel: ";
    EXPECT_EQ(count(thread.body, note), 2u) << thread.body;
    EXPECT_EQ(count(thread.body, "class=\"turn\""), 2u) << thread.body;
    EXPECT_NE(thread.body.find("echo: two"), std::string::npos) << thread.body;

    auto settings = c->fetch("GET", "/settings");
    EXPECT_NE(settings.body.find("id=\"history-problem\""), std::string::npos) << settings.body;
    // The two texts exclude each other: a damaged file is offered for replacement, while the other
    // cases only state why the history could not be opened.
    EXPECT_EQ(settings.body.find("Replace the damaged history file") != std::string::npos, k.damaged);
    EXPECT_EQ(settings.body.find("could not be opened (qel: ") != std::string::npos, !k.damaged);
    auto cleared = c->fetch("POST", "/settings/history/clear", kForm, "");
    Flash f = flashOf(cleared, "/settings");
    if (!k.damaged) {
      EXPECT_EQ(f.err, "chat history is not available on this machine");
      // With no damaged file to replace, the clear is refused and the rest of the case, which
      // needs a working history, does not apply.
      continue;
    }
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(c->fetch("GET", "/settings").body.find("id=\"history-problem\""), std::string::npos);
    auto r = c->fetch("POST", "/agents/acme%2Fecho/chat", {kMultipart}, multipart({{"prompt", "", "kept"}}));
    EXPECT_EQ(r.status, 303);
    waitIdle(*c);
    // Three turns are shown by now, but only the two from before the clear keep their note;
    // clearing neither removes the notes nor stores those turns later.
    EXPECT_EQ(count(c->fetch("GET", "/agents/id-echo/chat/thread").body, "not saved to history"), 2u);
    // Closes the first console before the next one opens the same home. The next then finds "kept"
    // alone, since "one" and "two" were never stored.
    c.reset();
    ServedConsole again{agents.deps()};
    EXPECT_EQ(threadPrompts(again, "id-echo"), std::vector<std::string>{"kept"});
  }
}

TEST(ChatPages, FlowSendKeepsTheLoopChoice) {
  testsupport::TempHome home;
  Agents agents;
  ServedConsole c{agents.deps()};
  auto r = c.fetch("POST", "/flows/chat", {kMultipart},
                   multipart({{"members", "", "acme/echo"},
                              {"members", "", "acme/fail"},
                              {"strategy_mode", "", "loop"},
                              {"max_turns", "", "3"},
                              {"prompt", "", "go"}}));
  EXPECT_EQ(r.status, 303);
  // The redirect carries the members and the loop choice back to the page, with the keys in
  // ascending order and the slashes escaped.
  EXPECT_EQ(r.header("Location"), "/flows/chat?max_turns=3&members=acme%2Fecho&members=acme%2Ffail&strategy_mode=loop");
  waitIdle(c);
  // Asked for without the loop settings: the members alone, in their order, identify the flow's
  // thread.
  auto thread = c.fetch("GET", "/flows/chat/thread?members=acme/echo&members=acme/fail");
  EXPECT_NE(thread.body.find("per-agent outputs (2)"), std::string::npos) << thread.body;
  EXPECT_NE(thread.body.find(" \u00b7 final"), std::string::npos);
  EXPECT_NE(thread.body.find("flow done"), std::string::npos);
  // A send with an unknown member goes back to the page with the members as posted, so the user
  // can correct them, and with the unknown name in the message.
  auto unknown = c.fetch("POST", "/flows/chat", {kMultipart},
                         multipart({{"members", "", "acme/echo"}, {"members", "", "ghost"}, {"prompt", "", "go"}}));
  EXPECT_EQ(unknown.header("Location"),
            "/flows/chat?members=acme%2Fecho&members=ghost&flasherr=unknown+flow+member+ghost");
  // A body that is not a multipart form gets the same status as one that is too large, and a plain
  // text answer instead of a redirect.
  auto bad = c.fetch("POST", "/agents/id-echo/chat", {"Content-Type: text/plain"}, "x");
  EXPECT_EQ(bad.status, 413);
  EXPECT_EQ(bad.body, "upload too large or malformed: request is not multipart/form-data\n");
}

TEST(Voice, Errors) {
  testsupport::TempHome home;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool transcribeFails;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string answer;
  };
  std::string endpoint =
      "{\"error\":\"voice needs a speech-to-text endpoint \u2014 add one in your Vault and set its purpose to "
      "voice-to-text (a local Whisper server or an OpenAI-compatible key both work)\"}\n";
  // Transcribe is replaced in each case, so this address is never contacted; it only has to be
  // there and not be blank.
  std::map<std::string, std::string> good = {{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"}};
  // The cases follow the checks a recording passes: a readable form, an "audio" part, some bytes
  // in it, an endpoint, then the transcription. A base URL of only spaces counts as no endpoint.
  // "RIFF" is 4 bytes long, which is where the "4" in the last answer comes from.
  std::vector<Case> cases = {
      {"malformed",
       good,
       false,
       "x",
       {"Content-Type: text/plain"},
       413,
       "{\"error\":\"recording too large or malformed\"}\n"},
      {"no audio",
       good,
       false,
       multipart({{"other", "a.webm", "x"}}),
       {kMultipart},
       400,
       "{\"error\":\"no audio in the request\"}\n"},
      {"empty",
       good,
       false,
       multipart({{"audio", "a.webm", ""}}),
       {kMultipart},
       400,
       "{\"error\":\"empty recording\"}\n"},
      {"no endpoint",
       {{"OPENAI_BASE_URL", " "}},
       false,
       multipart({{"audio", "a.webm", "RIFF"}}),
       {kMultipart},
       400,
       endpoint},
      {"transcription fails",
       good,
       true,
       multipart({{"audio", "a.webm", "RIFF"}}),
       {kMultipart},
       502,
       "{\"error\":\"transcription failed: model said no\"}\n"},
      {"transcribed",
       good,
       false,
       multipart({{"audio", "a.webm", "RIFF"}}),
       {kMultipart},
       200,
       "{\"text\":\"heard 4 bytes\"}\n"},
  };
  for (const auto& k : cases) {
    // Each case gets its own console. The callbacks refer to `k`, which lasts for the whole pass
    // of the loop and so outlives the console.
    DepsOf<VaultDeps, ChatDeps> d;
    d.VaultEnvForPurpose = [&](const std::string& purpose) -> base::Result<std::map<std::string, std::string>> {
      EXPECT_EQ(purpose, "stt");
      return k.env;
    };
    d.Transcribe = [&](const base::Context&, const std::string& audio,
                       const std::map<std::string, std::string>&) -> base::Result<std::string> {
      if (k.transcribeFails) return base::Fail(base::Error::New("model said no"));
      return "heard " + std::to_string(audio.size()) + " bytes";
    };
    ServedConsole c{d};
    auto r = c.fetch("POST", "/voice/transcribe", k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.name;
    // Errors are JSON too, so the caller can read each answer in the same way.
    EXPECT_EQ(r.header("Content-Type"), "application/json") << k.name;
    EXPECT_EQ(r.body, k.answer) << k.name;
  }
}

}  // namespace
}  // namespace qelconsole
