/*
 * Turns the first YAML document of a text into a tree of nodes. ReadYamlDocument makes sure
 * libyaml is loaded, then pulls events one at a time and hands them to a Builder. The Builder
 * keeps the open collections on a stack and places each finished node into the collection on top,
 * or makes it the root when none is open. The first error ends the read, and the owning wrappers
 * release libyaml's memory on every return.
 */
#include "agentspec/yamltree.h"

#include <fmt/format.h>
#include <yaml.h>

#include "agentspec/internal.h"
#include "base/text.h"

namespace agentspec {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const is otherwise local to its file.
const base::Error ErrNoDocument = base::Error::New("the file holds no YAML document");

namespace {

// Owns a libyaml parser for the duration of one read.
class Parser {
 public:
  // libyaml keeps a pointer to the input and does not copy it, so the bytes must outlive the
  // parser.
  explicit Parser(std::string_view data) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

// Owns one event.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&e_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool next(yaml_parser_t* p) {
    // libyaml overwrites the event without freeing the old one, so the old one goes first. A
    // failed parse clears filled_, and the destructor then deletes nothing.
    if (filled_) yaml_event_delete(&e_);
    filled_ = yaml_parser_parse(p, &e_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  yaml_event_t e_{};
  bool filled_ = false;
};

// A null pointer, as for a node without a tag, gives an empty string.
std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

int lineOf(const yaml_event_t& e) { return static_cast<int>(e.start_mark.line) + 1; }

// Reader errors concern bytes that cannot be decoded, so they are located by byte offset; the
// others have a line mark. A problem_value of -1 means there is no offending value to show.
base::Error parserError(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "unreadable YAML";
  if (p.error == YAML_READER_ERROR) {
    if (p.problem_value != -1)
      return base::Errorf("{} (#x{:X}) at byte {}", problem, p.problem_value, p.problem_offset);
    return base::Errorf("{} at byte {}", problem, p.problem_offset);
  }
  std::string out = fmt::format("line {}: {}", p.problem_mark.line + 1, problem);
  if (p.context) out += fmt::format(" ({} at line {})", p.context, p.context_mark.line + 1);
  return base::Error::New(out);
}

// One collection under construction.
struct Frame {
  std::shared_ptr<YamlNode> node;
  // False means that the next node attached to a mapping is a key, true that it is the value for
  // `key`. Sequences leave it unused.
  bool have_key = false;
  std::string key;
  int key_line = 0;
};

class Builder {
 public:
  // Places a finished node: as the root, a sequence item, a mapping key or
  // a mapping value.
  base::Status attach(YamlNodePtr n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return {};
    }
    Frame& f = stack_.back();
    if (f.node->kind == YamlNode::Kind::Sequence) {
      f.node->items.push_back(std::move(n));
      return {};
    }
    // Keys and values arrive alternately: for "a: 1" the scalar "a" is stored here and the scalar
    // "1" then completes the entry below.
    if (!f.have_key) {
      if (n->kind != YamlNode::Kind::Scalar)
        return base::Fail(base::Errorf("line {}: a mapping key must be a single value, not a {}", n->line,
                                       n->kind == YamlNode::Kind::Mapping ? "mapping" : "list"));
      f.have_key = true;
      f.key = n->value;
      f.key_line = n->line;
      return {};
    }
    f.node->entries.push_back({std::move(f.key), f.key_line, std::move(n)});
    f.have_key = false;
    f.key.clear();
    return {};
  }

  base::Status scalar(const yaml_event_t& e) {
    auto n = std::make_shared<YamlNode>();
    n->kind = YamlNode::Kind::Scalar;
    n->line = lineOf(e);
    // The length is used because an escape in a quoted scalar can put a NUL inside the value.
    n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    n->tag = text(e.data.scalar.tag);
    n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    return attach(std::move(n));
  }

  // Aliases are refused. Nothing in agent.yaml needs them, and every use
  // stands for a copy of the anchored value once decoded, so a file well
  // under the size limit could stand for gigabytes. Anchors alone are
  // harmless labels and are ignored.
  base::Status alias(const yaml_event_t& e) {
    return base::Fail(base::Errorf("line {}: aliases are not supported (*{}): write the value out in full", lineOf(e),
                                   text(e.data.alias.anchor)));
  }

  base::Status start(const yaml_event_t& e, YamlNode::Kind kind) {
    // Tested before the push: with 64 collections open, the next one is refused. This also bounds
    // the recursion when the tree is destroyed.
    if (static_cast<int>(stack_.size()) >= MaxYamlDepth)
      return base::Fail(base::Errorf("line {}: nesting deeper than {} levels", lineOf(e), MaxYamlDepth));
    auto n = std::make_shared<YamlNode>();
    n->kind = kind;
    n->line = lineOf(e);
    // The event data is a union, so `kind` must match the event type.
    n->tag = text(kind == YamlNode::Kind::Mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
    stack_.push_back({std::move(n)});
    return {};
  }

  base::Status end() {
    // Popped before attaching, so that the node lands in the collection around it and not in
    // itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return attach(std::move(f.node));
  }

  YamlNodePtr root() const { return root_; }

 private:
  std::vector<Frame> stack_;
  YamlNodePtr root_;
};

}  // namespace

base::Result<YamlNodePtr> ReadYamlDocument(std::string_view data) {
  // Must come before the Parser, whose constructor already calls libyaml.
  ORVEL_TRY(loadYaml());
  Parser parser(data);
  if (!parser.ok()) return base::Fail(base::Errorf("cannot start the YAML reader"));
  Builder b;
  bool in_document = false;
  Event ev;
  for (;;) {
    // The message is built while the parser is alive, since the problem texts are read from it.
    if (!ev.next(parser.get())) return base::Fail(parserError(*parser.get()));
    base::Status st;
    switch (ev->type) {
      case YAML_STREAM_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // Reached when the input is empty or holds only comments, as the end of a first document
        // returns earlier.
        return base::Fail(ErrNoDocument);
      case YAML_DOCUMENT_START_EVENT:
        in_document = true;
        break;
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document is read; whatever follows is not parsed.
        if (in_document) return b.root();
        break;
      case YAML_SCALAR_EVENT:
        st = b.scalar(*ev);
        break;
      case YAML_ALIAS_EVENT:
        st = b.alias(*ev);
        break;
      case YAML_SEQUENCE_START_EVENT:
        st = b.start(*ev, YamlNode::Kind::Sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        st = b.start(*ev, YamlNode::Kind::Mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        st = b.end();
        break;
      case YAML_NO_EVENT:
        return base::Fail(parserError(*parser.get()));
    }
    if (!st) return base::Fail(st.error());
  }
}

}  // namespace agentspec
