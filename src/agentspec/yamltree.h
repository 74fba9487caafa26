// A small YAML document tree built from libyaml's event parser, for the
// strict agent.yaml decoder. The tree keeps what strict decoding needs and
// libyaml does not check: every key of a mapping with its line (repeated
// keys included, so the decoder can refuse them), the scalar style (plain
// null versus quoted "null") and the explicit tag.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agentspec {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind { Scalar, Mapping, Sequence };

  struct Entry {
    std::string key;
    int line = 0;  // of the key, 1-based
    YamlNodePtr value;
  };

  Kind kind = Kind::Scalar;
  int line = 0;  // 1-based line where the node starts

  // Scalars.
  std::string value;
  bool plain = false;  // a plain scalar: its type is resolved from its text
  std::string tag;     // the explicit tag, expanded ("tag:yaml.org,2002:str"); empty when none

  // Mappings, in document order; a key given twice appears twice.
  std::vector<Entry> entries;
  // Sequences.
  std::vector<YamlNodePtr> items;
};

// Nesting deeper than this is refused before it is built.
inline constexpr int MaxYamlDepth = 64;

// Reads the first document of `data`. A stream without any document fails
// with ErrNoDocument. Syntax errors carry the line ("line 3: ..."). Aliases
// ("*name") are refused, so the tree is never larger than the text; anchors
// ("&name") are ignored.
base::Result<YamlNodePtr> ReadYamlDocument(std::string_view data);

extern const base::Error ErrNoDocument;  // "the file holds no YAML document"

}  // namespace agentspec
