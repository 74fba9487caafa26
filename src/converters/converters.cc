/*
 * Treats media as the nodes of a graph and converters as its edges. NewRegistry builds the edges,
 * findPath searches them breadth first, and PlanChain walks the members pair by pair and puts the
 * path found between two that do not fit. Planning changes nothing in the registry.
 */
#include "converters/converters.h"

#include <deque>
#include <set>

namespace converters {

const std::vector<Converter>& BuiltinConverters() {
  static const std::vector<Converter> table = {
      {"ocr.image_to_text", "OCR (image -> text)", "image", "text", KindAI},
      {"stt.audio_to_text", "Speech-to-text (audio -> text)", "audio", "text", KindAI},
      {"tts.text_to_audio", "Text-to-speech (text -> audio)", "text", "audio", KindAI},
      {"imagegen.text_to_image", "Image generation (text -> image)", "text", "image", KindAI},
  };
  return table;
}

const base::Error ErrNoConverterPath = base::Error::New("no converter path");

Registry NewRegistry(std::vector<Converter> converters) {
  Registry r;
  r.converters_ = std::move(converters);
  for (const auto& c : r.converters_) {
    // An edge back to its own medium could never be part of a shortest path. The converter still
    // stays in converters_.
    if (c.From == c.To) continue;
    r.edges_[c.From].push_back(c);
  }
  return r;
}

Registry Default() { return NewRegistry(BuiltinConverters()); }

namespace {

// A medium reached by the search, with the whole path that led there, so a hit needs no tracing
// back.
struct node {
  std::string mod;
  std::vector<Converter> path;
};

}  // namespace

base::Result<std::vector<Converter>> Registry::findPath(const std::string& from, const std::string& to) const {
  // Equal media succeed with an empty path, even when no converter knows the medium.
  if (from == to) return std::vector<Converter>{};
  std::set<std::string> visited{from};
  std::deque<node> queue;
  queue.push_back({from, {}});
  while (!queue.empty()) {
    node entry = std::move(queue.front());
    queue.pop_front();
    auto it = edges_.find(entry.mod);
    if (it == edges_.end()) continue;
    for (const auto& c : it->second) {
      if (visited.contains(c.To)) continue;
      auto path = entry.path;
      path.push_back(c);
      // For audio -> image, audio leads to text; from there audio is already visited and image is
      // the goal, which gives speech-to-text, then image generation.
      if (c.To == to) return path;
      // Marked when queued, not when taken out, so a later path of the same length cannot replace
      // the first, and cycles end.
      visited.insert(c.To);
      queue.push_back({c.To, std::move(path)});
    }
  }
  return base::Fail(base::Wrapf(ErrNoConverterPath, "{}: {} -> {}", ErrNoConverterPath, from, to));
}

base::Result<std::vector<Step>> Registry::PlanChain(const std::vector<MemberMedia>& media) const {
  std::vector<Step> steps;
  for (size_t i = 0; i < media.size(); i++) {
    steps.push_back(Step{static_cast<int>(i), std::nullopt});
    // The bounds test comes first because the last member has no successor to look at.
    if (i + 1 >= media.size() || manifest::CanChain(media[i].Output, media[i + 1].Input)) continue;
    std::string from = media[i].Output.ModalityOrDefault();
    std::string to = media[i + 1].Input.ModalityOrDefault();
    auto path = findPath(from, to);
    if (!path)
      return base::Fail(base::Wrap(path.error(), "orvel master: cannot connect member {} ({}) to member {} ({})", i + 1,
                                   from, i + 2, to));
    for (const auto& c : *path) steps.push_back(Step{-1, c});
  }
  return steps;
}

}  // namespace converters
