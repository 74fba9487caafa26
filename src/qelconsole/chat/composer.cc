// The composer built from a manifest, and a posted chat form bound into a
// run's inputs, bindings and staged attachments.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "qelconsole/chat/chat_internal.h"

namespace qelconsole {

namespace {

// Turns a manifest into the fields of a chat form, turns the posted form back into what a run
// needs, and picks readable text out of a run's output. buildComposer sorts the inputs into
// prompt, text, file and secret fields, and bindPost walks the same composer to read them back
// under matching names. Uploads are copied by saveUpload into temporary files that stagedFiles
// keeps track of, so a post that fails halfway can delete them. outputText and buildChatSteps
// prepare results for display.
enum class place { plain, file, secret };

// Any resource not listed here, the empty one included, counts as plain and becomes a visible text
// field. A new kind of credential must therefore be added to the secret list, or its value would
// be typed in the open.
place placeOf(const std::string& resource) {
  if (resource == "file_url" || resource == "knowledge_handle") return place::file;
  if (resource == "api_secret" || resource == "db_connection" || resource == "llm_credential") return place::secret;
  return place::plain;
}

std::string tempFolder() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// A new file "qel-attach-" + random digits, created exclusively with mode
// 0600.
base::Result<std::pair<int, std::string>> createAttachFile() {
  // One generator per thread avoids a lock. Names need not be unique by themselves: O_EXCL makes
  // open fail on an existing name, and the loop then draws another.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string dir = tempFolder();
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = base::JoinPath(dir, "qel-attach-" + std::to_string(rng() % 10000000000ULL));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    // Only a name already taken is worth another try; errors such as a missing folder or denied
    // access would repeat, so they are returned at once.
    if (errno != EEXIST) return base::Fail(base::Errorf("open {}: {}", path, base::ErrnoText(errno)));
  }
  return base::Fail(base::Errorf("open {}: too many files of that name", base::JoinPath(dir, "qel-attach-*")));
}

// The first value posted under `name`, trimmed.
std::string posted(const httpserver::MultipartForm& form, std::string_view name) {
  return base::TrimSpace(form.values.Get(name));
}

}  // namespace

// Required inputs come first, in the manifest's order, then the others in map order. With
// properties a, b, c and required [c, a] the order is c, a, b, and if all are plain, c becomes the
// prompt while a and b become text fields.
composer buildComposer(const manifest::Manifest* m) {
  composer c;
  if (m == nullptr || m->Inputs.Properties.empty()) {
    c.FreeForm = true;
    return c;
  }
  std::set<std::string> required;
  std::vector<std::string> order;
  for (const auto& name : m->Inputs.Required) {
    // Required names without a property are dropped, and insert reports a repeated name as already
    // present, so each field appears once.
    if (m->Inputs.Properties.count(name) && required.insert(name).second) order.push_back(name);
  }
  for (const auto& [name, _] : m->Inputs.Properties) {
    if (!required.count(name)) order.push_back(name);
  }
  for (const auto& name : order) {
    const manifest::Property& p = m->Inputs.Properties.at(name);
    composerField f{name, p.Description, required.count(name) > 0, p.WhereToGet, false};
    switch (placeOf(p.Resource)) {
      case place::file:
        c.FileFields.push_back(f);
        break;
      case place::secret:
        c.SecretFields.push_back(f);
        break;
      case place::plain:
        if (c.Prompt.Name.empty()) {
          c.Prompt = f;
        } else {
          c.TextFields.push_back(f);
        }
        break;
    }
  }
  // A manifest whose inputs are all files or secrets has no plain field to serve as the prompt, so
  // it falls back to the free-form message box and still keeps its file and secret fields.
  c.FreeForm = c.Prompt.Name.empty();
  if (m->InputMedia().ModalityOrDefault() == "audio" && !c.FileFields.empty()) {
    c.AcceptsAudio = true;
    c.AudioTarget = c.FileFields.front().Name;
  }
  return c;
}

// Unlink errors are ignored, so a file already gone does no harm. Clearing the list makes a second
// call do nothing.
void stagedFiles::removeAll() {
  for (const auto& p : paths_) ::unlink(p.c_str());
  paths_.clear();
}

// Copies an upload into a new temporary file and returns its path, which the caller then has to
// delete. On failure the partial copy is removed here, so the caller has nothing to clean up.
base::Result<std::string> saveUpload(const httpserver::SpilledFile& part) {
  if (part.size > kMaxAttachment) {
    return base::Fail(base::Errorf("attachment {} is too large (limit {} MB)", part.filename, 5));
  }
  int in = ::open(part.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Errorf("read attachment {}: {}", part.filename, base::ErrnoText(errno)));
  auto out = createAttachFile();
  if (!out) {
    ::close(in);
    return base::Fail(base::Wrap(out.error(), "stage attachment"));
  }
  auto [fd, path] = *out;
  // The error number is passed in because close and unlink may overwrite errno before the message
  // is built.
  auto failCopy = [&](int err) {
    ::close(in);
    ::close(fd);
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("stage attachment {}: {}", part.filename, base::ErrnoText(err)));
  };
  char buf[65536];
  int64_t left = kMaxAttachment + 1;
  while (left > 0) {
    ssize_t n = ::read(in, buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failCopy(errno);
    if (n == 0) break;
    // A write may take fewer bytes than asked. If 65536 were read and 40000 written, the next
    // round writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failCopy(errno);
      off += w;
    }
    left -= n;
  }
  ::close(in);
  // Some write errors surface only at close, so its result decides whether the copy counts as
  // complete. errno is saved before unlink can change it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::Errorf("stage attachment {}: {}", part.filename, base::ErrnoText(err)));
  }
  return path;
}

// Binds in a fixed order: inputs, then bindings, then attachments. Files are staged last, so the
// earlier checks can return an error without having anything to delete.
base::Result<boundPost> bindPost(const httpserver::MultipartForm& form, const composer& c, const bindingVault& vault) {
  boundPost out;
  // Inputs.
  if (c.FreeForm) {
    std::string prompt = posted(form, "prompt");
    if (!prompt.empty()) {
      // The same message is stored under every free-form key, so an agent reading any one of them
      // finds it.
      for (const auto& k : freeFormPromptKeys()) out.inputs[k] = prompt;
    }
    std::string raw = posted(form, "inputs");
    if (!raw.empty()) {
      auto v = base::Parse(raw);
      if (!v) return base::Fail(base::Wrap(v.error(), "advanced inputs must be a JSON object"));
      if (!v->is_object()) {
        return base::Fail(base::Errorf("advanced inputs must be a JSON object: {}",
                                       base::JsonTypeError("inputs", "", *v, "an object").message()));
      }
      // The raw JSON is applied after the message, so a key present in both ends up with the JSON
      // value.
      for (auto& [k, val] : v->items()) out.inputs[k] = val;
    }
    out.promptText = prompt.empty() ? raw : prompt;
  } else {
    std::vector<const composerField*> plain;
    // The prompt goes first so that it supplies promptText when filled. If it is optional and
    // blank, the first filled text field does: a blank prompt and "cats" in the next field give
    // "cats".
    plain.push_back(&c.Prompt);
    for (const auto& f : c.TextFields) plain.push_back(&f);
    for (const composerField* f : plain) {
      if (f->Name.empty()) continue;
      std::string v = posted(form, "in_" + f->Name);
      if (!v.empty()) {
        out.inputs[f->Name] = v;
        if (out.promptText.empty()) out.promptText = v;
      } else if (f->Required) {
        return base::Fail(base::Errorf("{} is required", base::Quote(f->Name)));
      }
    }
  }
  // Bindings: the vault's keys of the secret fields, then the run
  // environment where it names nothing yet, then what was typed.
  if (!c.SecretFields.empty() && vault.resolve) {
    std::vector<std::string> names;
    for (const auto& f : c.SecretFields) names.push_back(f.Name);
    // A failed lookup is not an error by itself. The names simply stay unset, and the loop over
    // the secret fields below still refuses the post if a required one has no value from
    // elsewhere.
    if (auto got = vault.resolve(names)) {
      for (const auto& [k, v] : *got) out.vars[k] = v;
    }
  }
  if (vault.runEnv) {
    if (auto env = vault.runEnv()) {
      // emplace leaves existing keys alone, unlike the assignment used for the vault. If the vault
      // gives K=1 and the environment K=2, K stays 1, and a typed 3 replaces it below.
      for (const auto& [k, v] : *env) out.vars.emplace(k, v);
    }
  }
  for (const auto& f : c.SecretFields) {
    std::string v = posted(form, "bind_" + f.Name);
    if (!v.empty()) {
      out.vars[f.Name] = v;
    } else if (!out.vars.count(f.Name) && f.Required) {
      return base::Fail(base::Errorf(
          "connection setting {} is required \u2014 add it to your Vault or open the drawer below the message box",
          base::Quote(f.Name)));
    }
  }
  // Attachments.
  for (const auto& f : c.FileFields) {
    auto parts = form.File("file_" + f.Name);
    // Browsers send a part with an empty filename for a file input left unused, so that counts as
    // no attachment.
    if (!parts.empty() && !parts.front()->filename.empty()) {
      auto path = saveUpload(*parts.front());
      if (!path) {
        // Files staged for earlier fields would be left behind when a later one fails, so they are
        // deleted before the error is returned; the required check below does the same.
        out.staged->removeAll();
        return base::Fail(path.error());
      }
      out.staged->add(*path);
      out.files[f.Name] = *path;
      out.fileTypes[f.Name] = parts.front()->content_type;
      out.attachments.push_back(parts.front()->filename);
    } else if (f.Required) {
      out.staged->removeAll();
      return base::Fail(base::Errorf("attachment {} is required", base::Quote(f.Name)));
    }
  }
  return out;
}

// Joins the non-blank string values of the declared outputs with a blank line between them.
// Numbers, objects and undeclared keys are left out, and an empty result sends outputText to the
// fallback.
std::string declaredOutputText(const manifest::Manifest* m, const base::Json& output) {
  if (m == nullptr || m->Outputs.Properties.empty() || !output.is_object()) return "";
  std::vector<std::string> parts;
  for (const auto& [name, _] : m->Outputs.Properties) {  // ascending byte order
    auto it = output.find(name);
    if (it != output.end() && it->is_string() && !base::IsBlank(it->get_ref<const std::string&>())) {
      parts.push_back(it->get<std::string>());
    }
  }
  return base::Join(parts, "\n\n");
}

// Tries the usual answer keys in list order, so {"text": "a", "answer": "b"} gives "b". Failing
// that, a lone non-blank string under any key is taken: {"x": "hi", "n": 3} gives "hi", while two
// such strings are ambiguous and give nothing.
std::string fallbackOutputText(const base::Json& output) {
  if (!output.is_object()) return "";
  static const std::vector<std::string> keys = {"answer", "output",  "result",  "response", "reply",
                                                "text",   "message", "content", "summary",  "completion"};
  for (const auto& k : keys) {
    auto it = output.find(k);
    if (it != output.end() && it->is_string() && !base::IsBlank(it->get_ref<const std::string&>())) {
      return it->get<std::string>();
    }
  }
  std::string only;
  int count = 0;
  for (const auto& [_, v] : output.items()) {
    if (v.is_string() && !base::IsBlank(v.get_ref<const std::string&>())) {
      only = v.get<std::string>();
      count++;
    }
  }
  return count == 1 ? only : "";
}

std::string outputText(const manifest::Manifest* m, const base::Json& output) {
  std::string d = declaredOutputText(m, output);
  return d.empty() ? fallbackOutputText(output) : d;
}

std::vector<chatStep> buildChatSteps(const std::vector<qel::FlowMemberResult>& members) {
  std::vector<chatStep> out;
  for (const auto& m : members) {
    chatStep s;
    s.Order = m.Order;
    s.Ref = m.Ref;
    s.OK = m.OK;
    // Missing, empty and non-object results leave OutputJSON empty, and the view then shows no
    // output block for the step.
    if (m.Result && m.Result->is_object() && !m.Result->empty()) s.OutputJSON = base::MarshalNoEscape(*m.Result, 2);
    s.Error = m.Error;
    out.push_back(std::move(s));
  }
  // The last member in the given order is marked final, whether or not it succeeded.
  if (!out.empty()) out.back().Final = true;
  return out;
}

// The order of refs is part of the key: a then b gives "a→b", which differs from "b→a".
std::string chatKeyFor(const std::vector<std::string>& refs) { return base::Join(refs, "\u2192"); }

}  // namespace qelconsole
