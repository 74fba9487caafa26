// The files of a new agent folder.

#include <fmt/format.h>

#include "agentspec/agentspec.h"
#include "agentspec/internal.h"
#include "base/text.h"

namespace agentspec {

namespace {

// Goes into both agent.yaml and README.md when the caller gives no description. The scaffold tests
// repeat the text literally, so a change here has to be made there too.
constexpr std::string_view kDefaultDescription = "An agent published to orvel-store.";

constexpr std::string_view kRequirementsText =
    "# One dependency per line. Leave it empty if the standard library is enough.\n";

// Its run has to open a line as "def run(", the form that the run contract pattern accepts. A
// previous output of {} gives the fallback subject and saw_previous_step false, since bool({}) is
// false; a non-empty string gives the same subject but true.
constexpr std::string_view kInferencePy = R"PY("""The agent's entry module.

The contract: a top-level run(inputs) that returns a dict.

The run's inputs arrive in inputs["previous_output"]. When the agent runs as a
step in a flow, that holds the previous step's output. Whatever run returns
becomes the run's output, and the next step's input.
"""


def run(inputs):
    previous = inputs.get("previous_output")
    if previous is None:
        previous = {}
    subject = None
    if isinstance(previous, dict):
        subject = previous.get("subject")
    if not subject:
        subject = "nothing in particular"
    return {
        "summary": "This agent was asked about " + str(subject) + ".",
        "saw_previous_step": bool(previous),
    }
)PY";

// Goes into the file set as it is, not through fmt::format, which would take {subject} for a
// replacement field. The name agent_chain is tied to the adapter_target line in Scaffold.
constexpr std::string_view kChainPy = R"PY("""An ordinary LangChain module: nothing in it is platform glue.

agent_chain is the runnable that agent.yaml names in adapter_target.
"""

from langchain_core.output_parsers import StrOutputParser
from langchain_core.prompts import ChatPromptTemplate
from langchain_core.runnables import RunnableLambda

prompt = ChatPromptTemplate.from_template("Say something useful about {subject}.")

# Renders the prompt to plain text. Swap this step for a real chat model once
# one is bound; the scaffold stays model-free so that it runs before any
# credential is configured.
render = RunnableLambda(lambda prompt_value: prompt_value.to_string())

agent_chain = prompt | render | StrOutputParser()
)PY";

// Each line has to start with # and end with a newline, because the inputs key of kSubjectInput
// follows directly.
constexpr std::string_view kPlainInputs =
    "# Inputs are what the person running the agent supplies. A plain value needs\n"
    "# no type; \"type: api_secret\" marks a key, which is then kept in that\n"
    "# person's local vault instead of in the bundle.\n";

constexpr std::string_view kAdapterComment =
    "# With an adapter set there is no run(inputs) contract: an adapter that calls\n"
    "# the runnable named by adapter_target is sealed into the bundle, so chain.py\n"
    "# stays an ordinary LangChain module.\n";

constexpr std::string_view kSubjectInput =
    "inputs:\n"
    "  - name: subject\n"
    "    description: \"What the agent should work on.\"\n"
    "    required: false\n";

std::string readme(std::string_view name, std::string_view description) {
  std::string out = fmt::format("# {}\n\n{}\n\n## Develop\n\n", name, description);
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"orvel run .", "run it here, without installing or publishing"},
      {"orvel push --dry-run", "validate and pack, upload nothing"},
      {"orvel push", "publish a new release"},
  };
  // The longest command, "orvel push --dry-run", sets the width to 20, so "orvel run ." with its
  // 11 characters gets 9 spaces of padding before the fixed 3. The four leading spaces turn the
  // lines into a Markdown code block.
  size_t width = 0;
  for (const auto& [cmd, _] : lines) width = std::max(width, cmd.size());
  for (const auto& [cmd, comment] : lines) out += fmt::format("    {:<{}}   # {}\n", cmd, width, comment);
  return out;
}

}  // namespace

// Returns a double-quoted YAML scalar on a single line. The quotes keep a name such as null or a
// runtime such as 3.10 a string, where the bare word could be read as another type.
std::string yamlQuote(std::string_view s) {
  // libyaml refuses invalid UTF-8, so such bytes become U+FFFD.
  std::string text = base::ToValidUTF8(s);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    char32_t r = base::DecodeRune(text, i, size);
    switch (r) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        // Control characters, the Unicode line breaks, the byte order mark
        // and the non-characters are not printable in a YAML stream.
        if (r < 0x20 || r == 0x7F)
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
        else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF)
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
        else
          out.append(text, i, size);
    }
    i += size;
  }
  out += '"';
  return out;
}

// Builds the files in memory and leaves writing them to the caller. Name and runtime are quoted
// but not validated here.
std::map<std::string, std::string> Scaffold(std::string_view name, std::string_view runtime, std::string_view adapter,
                                            std::string_view description) {
  std::string desc = description.empty() ? std::string(kDefaultDescription) : std::string(description);
  // The comparison is exact: "LangChain" gives the plain variant here, although validateAdapter
  // accepts that spelling. An unknown adapter also gives the plain variant, without an error.
  const bool langchain = adapter == "langchain";

  std::string yaml = fmt::format(
      "name: {}\n"
      "description: {}\n"
      "version: \"0.1.0\"\n"
      "# The Python version the agent runs on.\n"
      "runtime: {}\n",
      yamlQuote(name), yamlQuote(desc), yamlQuote(runtime));
  if (langchain) {
    yaml += kAdapterComment;
    yaml += "adapter: langchain\n";
    // Names the module and the object inside it, so it has to change together with the file name
    // chain.py below and agent_chain in kChainPy.
    yaml += "adapter_target: chain:agent_chain\n";
  } else {
    yaml += kPlainInputs;
  }
  yaml += kSubjectInput;

  std::map<std::string, std::string> files;
  files.emplace("requirements.txt", kRequirementsText);
  files.emplace("README.md", readme(name, desc));
  files.emplace("agent.yaml", std::move(yaml));
  if (langchain)
    files.emplace("chain.py", kChainPy);
  else
    files.emplace("inference.py", kInferencePy);
  return files;
}

}  // namespace agentspec
