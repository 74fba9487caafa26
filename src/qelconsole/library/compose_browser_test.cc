// The flows builder's page script in a real browser (Debian's chromium
// driven by tests/browser/console_compose.mjs): the breadth-first converter
// search between members of different media, the labels and badges,
// reordering by dragging, and the flow chat's address. Screenshots land in
// <build>/test-output/console-compose/.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/core/browser_testing.h"
#include "qelconsole/core/run_deps.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

using namespace std::chrono_literals;

// Checks the flows builder's script against a fixed set of four agents whose media differ. The
// helper builds each install, the served console lists them, and the driver script works the page
// in the browser, printing one line per stage. Each line is a word and a JSON value, which valueOf
// unpacks for comparison. The lines must be read in the order they are printed: paths, options,
// drawn, dragged, popped, chat.
qel::InstalledAgent agent(std::string id, std::string ref, std::string in, std::string out, std::string outFmt = "") {
  qel::InstalledAgent a;
  a.Manifest.AgentID = std::move(id);
  a.Manifest.Ref = std::move(ref);
  manifest::Manifest m;
  m.Inputs.Properties["prompt"] = {};
  m.Inputs.Media.Modality = std::move(in);
  m.Outputs.Media.Modality = std::move(out);
  m.Outputs.Media.Format = std::move(outFmt);
  a.Spec = m;
  return a;
}

// The value after `word` on a driver line, parsed as JSON.
base::Json valueOf(const std::string& line, const std::string& word) {
  // A failed EXPECT does not end the function, so the test is repeated below to return null before
  // the substr. For "paths [1]" and the word "paths", substr(6) leaves "[1]".
  EXPECT_TRUE(line.starts_with(word + " ")) << line;
  if (!line.starts_with(word + " ")) return nullptr;
  auto v = base::Parse(line.substr(word.size() + 1));
  EXPECT_TRUE(v) << line;
  return v ? *v : base::Json(nullptr);
}

TEST(ComposeBrowser, ConverterPathsLabelsDragAndRun) {
  testsupport::TempHome home;

  // The order matters: the expected options and the numbered members below follow it. The
  // listener's output is left blank on purpose, to be shown as text.
  const std::vector<qel::InstalledAgent> agents = {
      agent("id-painter", "acme/painter", "text", "image", "png"),
      agent("id-listener", "acme/listener", "audio", ""),
      agent("id-film", "acme/a-very-long-film-maker-name", "video", "video"),
      agent("id-reader", "acme/reader", "image", "text"),
  };
  DepsOf<RunDeps, NoVault> d;
  // The lambdas hold agents by reference; it is declared before the served console and so outlives
  // it.
  d.ListInstalled = [&] { return base::Result<std::vector<qel::InstalledAgent>>(agents); };
  d.Resolve = [&](const std::string& ref) -> base::Result<qel::InstalledAgent> {
    for (const auto& a : agents)
      if (a.Manifest.AgentID == ref || a.Manifest.Ref == ref) return a;
    return base::Fail(base::Error::New("qel: no installed agent matches"));
  };
  ServedConsole c{d};

  // Every pair of media the script can meet, and what it must find.
  struct pathCase {
    std::string from, to;
    base::Json path;  // null: nothing bridges them
  };
  // An empty array means that the media already match, null that no chain of converters exists.
  // Image to audio has no single converter, so it takes two steps through text: OCR gives text,
  // then text→speech gives audio. Nothing leads into or out of video, except video to itself.
  const std::vector<pathCase> paths = {
      {"text", "text", base::Json::array()},
      {"image", "image", base::Json::array()},
      {"image", "text", {"OCR"}},
      {"audio", "text", {"speech\u2192text"}},
      {"text", "audio", {"text\u2192speech"}},
      {"text", "image", {"image-gen"}},
      {"image", "audio", {"OCR", "text\u2192speech"}},
      {"audio", "image", {"speech\u2192text", "image-gen"}},
      {"text", "video", nullptr},
      {"video", "text", nullptr},
      {"audio", "video", nullptr},
  };
  base::Json pairs = base::Json::array();
  // The driver gets only the pairs; the expected paths stay here and are matched by position.
  for (const auto& p : paths) pairs.push_back({p.from, p.to});

  BrowserDriver driver("console_compose.mjs", "console-compose");
  // A fatal failure inside start would only leave start, so this macro is needed to end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(driver.start("http://" + c.host(), {base::Marshal(pairs)}));

  base::Json found = valueOf(driver.next(90s), "paths");
  ASSERT_TRUE(found.is_array());
  // Must be fatal: the loop below indexes found by the positions of paths.
  ASSERT_EQ(found.size(), paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(found[i], paths[i].path) << paths[i].from << " \u2192 " << paths[i].to;
  }
  // Long names are cut to 20 characters and "…"; a blank output medium is text.
  EXPECT_EQ(valueOf(driver.next(30s), "options"),
            (base::Json{"painter (text \u2192 image)", "listener (audio \u2192 text)",
                        "a-very-long-film-mak\u2026 (video \u2192 video)", "reader (image \u2192 text)"}));
  const std::string painter = "member: 1. painter  text \u2192 image \u00b7png";
  // Each link compares one member's output with the next one's input. Painter to listener is image
  // to audio, hence two converters; listener to film is text to video, which nothing bridges,
  // hence a warning between them instead of a missing row.
  EXPECT_EQ(valueOf(driver.next(30s), "drawn"),
            (base::Json{painter, "link: \u2193 OCR \u2192 text\u2192speech", "member: 2. listener  audio \u2192 text",
                        "link warn: \u26a0 no built-in converter bridges text \u2192 video",
                        "member: 3. a-very-long-film-mak\u2026  video \u2192 video",
                        "link warn: \u26a0 no built-in converter bridges video \u2192 image",
                        "member: 4. reader  image \u2192 text"}));
  // With listener and painter swapped, text meets text and the first link is a bare arrow. Painter
  // now meets the film agent, so that link becomes a warning too; the rows after it are unchanged.
  base::Json afterDrag = {"member: 1. listener  audio \u2192 text",
                          "link: \u2193",
                          "member: 2. painter  text \u2192 image \u00b7png",
                          "link warn: \u26a0 no built-in converter bridges image \u2192 video",
                          "member: 3. a-very-long-film-mak\u2026  video \u2192 video",
                          "link warn: \u26a0 no built-in converter bridges video \u2192 image",
                          "member: 4. reader  image \u2192 text"};
  EXPECT_EQ(valueOf(driver.next(30s), "dragged"), afterDrag);
  // Taking off the last member also takes its link, so two entries go: seven rows become five.
  afterDrag.erase(afterDrag.size() - 1);
  afterDrag.erase(afterDrag.size() - 1);
  EXPECT_EQ(valueOf(driver.next(30s), "popped"), afterDrag);
  // Members are named by AgentID in their order after the drag, without the reader that was taken
  // off.
  EXPECT_EQ(valueOf(driver.next(30s), "chat"),
            "/flows/chat?members=id-listener&members=id-painter&members=id-film&strategy_mode=loop&max_turns=100");
  EXPECT_TRUE(driver.wait());
  driver.expectScreenshots({"flows-builder-converters.png", "flows-builder-loop.png"});
}

}  // namespace
}  // namespace qelconsole
