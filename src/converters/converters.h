// The media converters that a flow can put between two members whose media
// differ, and the planner that chooses them.
//
// The planner only plans: it finds, for every hand-over between
// neighbouring members whose output and input media differ, the shortest
// sequence of built-in converters that leads from the one medium to the
// other. The flows (qel/flow) plan with it and run each converter through
// their converterExecutor; the conversions themselves are model calls of
// the core (qel's aiConverterExecutor).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace converters {

// The kind of a converter; every built-in converter is "ai".
using ConverterKind = std::string;
inline const ConverterKind KindAI = "ai";

// One built-in converter.
struct Converter {
  std::string ID;    // dispatched on by the executor; rows show "orvel-master:" + ID
  std::string Name;  // label for progress events and messages
  std::string From;  // medium it reads
  std::string To;    // medium it produces
  ConverterKind Kind;

  bool operator==(const Converter&) const = default;
};

// The built-in table. Its order is the order in which the search explores
// edges, so it decides between equally short paths.
const std::vector<Converter>& BuiltinConverters();

// "no converter path".
extern const base::Error ErrNoConverterPath;

// The media of one flow member; a member without a manifest has both sides
// empty, which reads as "text".
struct MemberMedia {
  manifest::IO Input;
  manifest::IO Output;
};

// One step of a planned chain: a member (its index in the planned list)
// or a converter (Member -1, with its own copy of the converter).
struct Step {
  int Member = -1;
  std::optional<converters::Converter> Converter;

  bool IsConverter() const { return Converter.has_value(); }
};

class Registry {
 public:
  // Steps for the members in flow order: member 0, the converters from 0
  // to 1, member 1, ..., member n-1. A hand-over without a path fails the
  // whole plan: "orvel master: cannot connect member %d (%s) to member %d
  // (%s): %w".
  base::Result<std::vector<Step>> PlanChain(const std::vector<MemberMedia>& media) const;

  // Breadth-first search for the first shortest path in table order; the
  // goal is tested when an edge is generated. "%w: %s -> %s" around
  // ErrNoConverterPath when the media are not connected.
  base::Result<std::vector<Converter>> findPath(const std::string& from, const std::string& to) const;

 private:
  friend Registry NewRegistry(std::vector<Converter> converters);
  std::vector<Converter> converters_;
  // Medium to the converters reading it, in table order; converters whose
  // From equals their To are left out.
  std::map<std::string, std::vector<Converter>> edges_;
};

// A registry over the given converters, in the given order.
Registry NewRegistry(std::vector<Converter> converters);
// A fresh registry over BuiltinConverters.
Registry Default();

}  // namespace converters
