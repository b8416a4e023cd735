// A plain controller on a loopback port answering from a FakeSource, the
// fixture the resource tests share.
#pragma once

#include "engine/hub/route/server.h"
#include "engine/hub/route/test_client.h"
#include "engine/hub/route/test_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace bk::hub::route::testing {

class PlainServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void TearDown() override {
    RunAwait(CloseServers());
    SetSource(nullptr);
  }
  // Fixtures that fill src or set options first call this from their SetUp.
  void StartServer(Config cfg) {
    SetSource(src);
    cfg.Addr = "127.0.0.1:0";
    RunAwait(ReCreateServerAndWait(cfg));
    addr = ServerAddress("plain");
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Send(addr, method, target, "", body);
  }

  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::string addr;
};

}  // namespace bk::hub::route::testing
