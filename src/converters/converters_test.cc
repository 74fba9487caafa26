/*
 * Tests the planner through its results: the sequence of steps, the exact error texts and the
 * choice between equal paths. Most plans are turned into a list of strings by describe() and
 * compared as a whole, so a missing, extra or misplaced step shows up. The plan tests use the
 * built-in table; the path tests bring small tables of their own with made-up media.
 */
#include "converters/converters.h"

#include <gtest/gtest.h>

namespace converters {
namespace {

manifest::IO io(std::string modality, std::string format = "") { return {std::move(modality), std::move(format)}; }

// A member that reads `in` and produces `out`, both without a format.
MemberMedia media(std::string in, std::string out) { return {io(std::move(in)), io(std::move(out))}; }

// The plan as text: members as their index, converters as their ID.
std::vector<std::string> describe(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.IsConverter()) {
      // Checked here so that every plan passed through this helper also proves that its converter
      // steps carry no member index.
      EXPECT_EQ(s.Member, -1);
      out.push_back(s.Converter->ID);
    } else {
      out.push_back(std::to_string(s.Member));
    }
  }
  return out;
}

// `from` is what the first member produces and `to` what the second one reads. Pairs without a
// direct converter, audio -> image and image -> audio, have to go through text.
TEST(PlanChainTest, EveryPairOfTheThreeMedia) {
  struct Case {
    std::string from, to;
    std::vector<std::string> converters;
  };
  const std::vector<Case> cases = {
      {"text", "text", {}},
      {"text", "audio", {"tts.text_to_audio"}},
      {"text", "image", {"imagegen.text_to_image"}},
      {"audio", "text", {"stt.audio_to_text"}},
      {"audio", "audio", {}},
      {"audio", "image", {"stt.audio_to_text", "imagegen.text_to_image"}},
      {"image", "text", {"ocr.image_to_text"}},
      {"image", "audio", {"ocr.image_to_text", "tts.text_to_audio"}},
      {"image", "image", {}},
  };
  auto reg = Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // The outer sides are text throughout; they touch no hand-over and so cannot add a step.
    auto plan = reg.PlanChain({media("text", c.from), media(c.to, "text")});
    ASSERT_TRUE(plan) << plan.error().message();
    // The converters belong between the two members: audio -> image expects "0", the
    // speech-to-text ID, the image generation ID, "1".
    std::vector<std::string> want = {"0"};
    want.insert(want.end(), c.converters.begin(), c.converters.end());
    want.push_back("1");
    EXPECT_EQ(describe(*plan), want);
  }
}

// A blank modality counts as text on either side, and a differing format alone, png against jpeg,
// calls for no conversion.
TEST(PlanChainTest, BlankMediaAndFormatsNeedNoConverter) {
  auto reg = Default();
  struct Case {
    manifest::IO out, in;
  };
  const std::vector<Case> cases = {
      {io(""), io("")},
      {io(""), io("text")},
      {io("text"), io("")},
      {io("image", "png"), io("image", "jpeg")},
      {io(" audio"), io("audio")},  // the modality is read trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.out.Modality + "] -> [" + c.in.Modality + "]");
    auto plan = reg.PlanChain({{io(""), c.out}, {c.in, io("")}});
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(describe(*plan), (std::vector<std::string>{"0", "1"}));
  }
}

TEST(PlanChainTest, ChainsOfSeveralMembers) {
  auto reg = Default();
  // No members is a valid plan without steps, not an error.
  auto empty = reg.PlanChain({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A member's own input and output are not compared with each other: turning audio into image is
  // its own work, so no converter appears.
  auto one = reg.PlanChain({media("audio", "image")});
  ASSERT_TRUE(one);
  EXPECT_EQ(describe(*one), (std::vector<std::string>{"0"}));

  // Member 0 hands audio to a text reader, member 1 hands text to an audio reader, so each of the
  // two gaps gets one converter. That puts members at steps 0, 2 and 4 and converters at 1 and 3,
  // the positions read below.
  auto three = reg.PlanChain({media("text", "audio"), media("text", "text"), media("audio", "image")});
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(describe(*three), (std::vector<std::string>{"0", "stt.audio_to_text", "1", "tts.text_to_audio", "2"}));
  // Each converter step carries its converter whole.
  EXPECT_EQ(*(*three)[1].Converter, BuiltinConverters()[1]);
  EXPECT_EQ((*three)[3].Converter->Name, "Text-to-speech (text -> audio)");
  EXPECT_EQ((*three)[3].Converter->Kind, "ai");
}

TEST(PlanChainTest, UnknownMediumFailsTheWholePlan) {
  auto reg = Default();
  auto plan = reg.PlanChain({media("text", "video"), media("text", "text")});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "orvel master: cannot connect member 1 (video) to member 2 (text): no converter path: video -> text");
  // The cause must remain recognisable through both layers of wrapping, the one from findPath and
  // the one from PlanChain.
  EXPECT_TRUE(plan.error().Is(ErrNoConverterPath));

  // The members are numbered from 1 at the hand-over that fails.
  auto later = reg.PlanChain({media("text", "text"), media("text", "audio"), media("video", "text")});
  ASSERT_FALSE(later);
  // The first hand-over is text to text and passes; the second, at index 1, fails and is reported
  // as members 2 and 3.
  EXPECT_EQ(later.error().message(),
            "orvel master: cannot connect member 2 (audio) to member 3 (video): no converter path: audio -> video");
}

TEST(FindPathTest, TableOrderDecidesBetweenEquallyShortPaths) {
  // Two routes of equal length lead from a to d, one by b and one by c, so only the table order
  // can decide.
  Converter ab{"ab", "a->b", "a", "b", KindAI}, ac{"ac", "a->c", "a", "c", KindAI};
  Converter bd{"bd", "b->d", "b", "d", KindAI}, cd{"cd", "c->d", "c", "d", KindAI};
  Converter loop{"aa", "a->a", "a", "a", KindAI};
  auto ids = [](const std::vector<Converter>& path) {
    std::vector<std::string> out;
    for (const auto& c : path) out.push_back(c.ID);
    return out;
  };
  auto first = NewRegistry({loop, ab, ac, bd, cd}).findPath("a", "d");
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"ab", "bd"}));
  // With ac listed ahead of ab, c is queued first and its edge reaches d first.
  auto swapped = NewRegistry({ac, ab, cd, bd}).findPath("a", "d");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(ids(*swapped), (std::vector<std::string>{"ac", "cd"}));
  // A converter that keeps its medium is no path from a to itself or to anything.
  auto self = NewRegistry({loop}).findPath("a", "a");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->empty());
  // The loop gives a no edge at all, so the search ends at once although bd leads to d.
  auto none = NewRegistry({loop, bd}).findPath("a", "d");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no converter path: a -> d");
  // A cycle in the table ends the search.
  Converter ba{"ba", "b->a", "b", "a", KindAI};
  // From b the only edge goes back to a, which is already visited; the queue runs empty and the
  // search fails instead of circling.
  EXPECT_FALSE(NewRegistry({ab, ba}).findPath("a", "z"));
}

}  // namespace
}  // namespace converters
