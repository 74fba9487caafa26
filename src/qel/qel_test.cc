#include "qel/qel.h"

#include <gtest/gtest.h>

#include "qel/flow/flow_testing.h"

namespace qel {
namespace {

using namespace flowtest;
using Lines = std::vector<std::string>;

TEST(RunFlowTest, DefaultExecutorReportsThatConversionIsUnavailable) {
  World w;
  w.add("A", "", "image");
  w.add("B");
  auto deps = w.deps();
  deps.executor = defaultFlowDeps().executor;
  auto [res, err] = runFlowWith(deps, base::Context::Background(), {"A", "B"}, w.options(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "qel: orvel master converter \"OCR (image -> text)\" (ocr.image_to_text): media conversion is not "
            "available in this build");
  EXPECT_EQ(rows(res), (Lines{"1 A ok", "2 orvel-master:ocr.image_to_text failed"}));
  EXPECT_EQ(res.FailedAt, 2);
}

}  // namespace
}  // namespace qel
