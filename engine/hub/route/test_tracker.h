// A tracked connection for tests: joins a manager and leaves it on Close.
#pragma once

#include "engine/tunnel/statistic/manager.h"

namespace bk::hub::route::testing {

// Stands in for a live connection in tests of code that lists or closes trackers. Join builds one
// and registers it with the manager, and Close takes it out again. The manager is held by
// reference, so it must outlive the tracker.
class FakeTracker : public statistic::Tracker, public std::enable_shared_from_this<FakeTracker> {
 public:
  FakeTracker(statistic::Manager& m, std::string host) : m_(m) {
    info_ = std::make_shared<statistic::TrackerInfo>();
    info_->UUID = utils::NewUUIDV4();
    auto md = std::make_shared<constant::Metadata>();
    md->Host = std::move(host);
    info_->Metadata = md;
    info_->Chain = {"DIRECT"};
    info_->Rule = "Match";
    info_->Start = SysTime(std::chrono::seconds(1'700'000'000));
  }
  static std::shared_ptr<FakeTracker> Join(statistic::Manager& m, std::string host) {
    // Joining happens here and not in the constructor, because no shared_ptr owns the object until
    // make_shared returns.
    auto t = std::make_shared<FakeTracker>(m, std::move(host));
    m.Join(t);
    return t;
  }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  Status Close() override {
    // Counts calls, so a test can tell a second Close from the first.
    ++closes;
    m_.Leave(shared_from_this());
    return Ok();
  }
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return info_->Metadata->Host; }
  int closes = 0;

 private:
  statistic::Manager& m_;
  statistic::TrackerInfoPtr info_;
};

}  // namespace bk::hub::route::testing
