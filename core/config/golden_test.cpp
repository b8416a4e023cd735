// A profile and a patch against the record the engine is then given.
#include "core/config/export.h"
#include "core/config/patch.h"
#include "core/config/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bk::core::config {
namespace {

// A file that cannot be opened gives an empty string, which the JSON parser then rejects with an
// exception, so missing test data fails the test.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kDir = BK_SOURCE_DIR "/core/config/testdata/";

TEST(GoldenPatch, AppliedRecordMatches) {
  SetPatchSteps({});
  auto raw = readProfile(kDir + "golden_profile.yaml", "");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  auto patch = DecodePatchParams(nlohmann::json::parse(Slurp(kDir + "golden_patch.json")));
  ASSERT_TRUE(patch.has_value()) << patch.error().Message();
  // The patch changes the record in place, which is why the same record is encoded afterwards.
  auto out = applyPatchWithReport(*raw, *patch);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  auto got = nlohmann::json::parse(EncodeRawConfigJson(*raw));
  // In update mode the expected file is rewritten first. The temporary stream closes at the end of
  // the statement, so the read below sees the new content and the comparison passes.
  if (std::getenv("BK_UPDATE_GOLDEN")) std::ofstream(kDir + "golden_applied.json") << got.dump(2) << "\n";
  auto want = nlohmann::json::parse(Slurp(kDir + "golden_applied.json"));
  // Both sides are parsed into plain JSON objects, so key order does not matter here.
  EXPECT_EQ(got, want) << got.dump(2);
}

}  // namespace
}  // namespace bk::core::config
