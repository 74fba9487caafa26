#include "agentrun/bundle.h"

#include "agentrun/internal.h"
#include "agentrun/runtime.h"
#include "base/text.h"

namespace agentrun {

namespace {

constexpr std::string_view kInferenceFile = "inference.py";
constexpr std::string_view kMainFile = "main.py";
constexpr std::string_view kSingleFile = "step_module.py";

// A text value of the step config; anything else counts as blank.
std::string configText(const base::Json& cfg, std::string_view key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The entry of a bundle that was sealed before it was installed.
std::string sealedAdapterEntry(const FileMap& files) {
  for (const auto& name : AdapterFileNames()) {
    if (files.contains(name)) return name;
  }
  return "";
}

}  // namespace

base::Result<Bundle> ResolveBundle(const base::Json& stepConfig) {
  static const base::Json empty = base::Json::object();
  const base::Json& cfg = stepConfig.is_object() ? stepConfig : empty;

  auto filesIt = cfg.find("files");
  if (filesIt == cfg.end() || filesIt->is_null()) {
    std::string code = configText(cfg, "code");
    if (base::IsBlank(code)) return base::Fail(base::Error::New("config.code is empty and config.files is unset"));
    Bundle b;
    b.Files.emplace(kSingleFile, std::move(code));
    b.Entry = kSingleFile;
    return b;
  }

  if (!filesIt->is_object()) return base::Fail(base::Error::New("config.files must be an object"));
  if (filesIt->empty()) return base::Fail(base::Error::New("config.files is empty"));
  FileMap files;
  for (const auto& [name, value] : filesIt->items()) {
    if (!value.is_string()) return base::Fail(base::Errorf("config.files[{}] must be a string", base::Quote(name)));
    files.emplace(name, value.get<std::string>());
  }

  std::string runtime = configText(cfg, "runtime");
  bool adapter = RequiresAdapter(runtime);

  std::string entry = base::TrimSpace(configText(cfg, "entry"));
  if (!entry.empty() && !files.contains(entry))
    return base::Fail(base::Errorf("config.entry {} does not match any file in config.files", base::Quote(entry)));

  if (adapter) return SealAdapter(runtime, files, entry, configText(cfg, "adapter_target"));

  if (entry.empty()) {
    if (files.contains(std::string(kInferenceFile))) {
      entry = kInferenceFile;
    } else if (files.contains(std::string(kMainFile))) {
      entry = kMainFile;
    } else {
      entry = sealedAdapterEntry(files);
    }
    if (entry.empty())
      return base::Fail(
          base::Errorf("config.files must contain {} or {} when config.entry is unset", kInferenceFile, kMainFile));
  }
  return Bundle{std::move(files), std::move(entry)};
}

base::Result<Bundle> SealAdapter(std::string_view runtime, const FileMap& files, std::string_view entry,
                                 std::string_view target) {
  auto name = NormalizeRuntime(runtime);
  if (!name) return base::Fail(name.error());
  auto it = adapterRuntimes().find(*name);
  if (it == adapterRuntimes().end()) return Bundle{files, std::string(entry)};
  if (auto s = ValidateAdapterTarget(target); !s) return base::Fail(s.error());

  Bundle b;
  b.Files = files;
  b.Files[it->second.File] = std::string(it->second.Source);
  b.Files[std::string(AdapterConfigFileName)] = RenderAdapterConfig(target);
  b.Entry = it->second.File;
  return b;
}

std::string RenderAdapterConfig(std::string_view target) {
  std::string out;
  out += "# Generated when this agent's files were sealed with their adapter. Do not edit.\n";
  out += "# The adapter reads it when neither the ADAPTER_TARGET environment variable nor\n";
  out += "# step_config.adapter_target is supplied, as in the offline run of an installed agent.\n";
  out += "ADAPTER_TARGET = ";
  out += pyQuote(base::TrimSpaceView(target));
  out += "\n";
  return out;
}

std::string pyQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = base::DecodeRune(s, i, n);
    switch (r) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      // Python source cannot hold a NUL byte, even inside a literal.
      case 0:
        out += "\\x00";
        break;
      default:
        if (r == 0xFFFD && n == 1) {
          base::AppendRune(out, 0xFFFD);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace agentrun
