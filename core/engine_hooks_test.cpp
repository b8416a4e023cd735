/*
 * Checks the path from a closing connection to the request history, with a stub tracker handed
 * straight to the statistic manager.
 */
#include "core/engine_hooks.h"

#include "core/history.h"
#include "engine/tunnel/statistic/manager.h"

#include <gtest/gtest.h>

namespace bk::core {
namespace {

// Carries just enough info for the test: a metadata object and a rule name to look for in the
// JSON.
class ClosedTracker : public statistic::Tracker {
 public:
  ClosedTracker() : info_(std::make_shared<statistic::TrackerInfo>()) {
    info_->Metadata = std::make_shared<constant::Metadata>();
    info_->Rule = "Match";
  }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  Status Close() override { return Ok(); }
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  statistic::TrackerInfoPtr info_;
};

TEST(EngineHooks, ClosedConnectionsReachTheRequestHistory) {
  installEngineHooks();
  // The history is shared by the process, so entries left by earlier tests would spoil the count
  // of one.
  handleClearRequests();
  statistic::DefaultManager().Leave(std::make_shared<ClosedTracker>());
  auto list = nlohmann::json::parse(handleGetRequests());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rule"], "Match");
  EXPECT_TRUE(list[0].contains("metadata"));
  handleClearRequests();
}

}  // namespace
}  // namespace bk::core
