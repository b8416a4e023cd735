/*
 * Checks which texts count as true for the switch, and that a detector tracking nothing accepts
 * both unset and loopback sources.
 */
#include "engine/component/loopback/detector.h"

#include <gtest/gtest.h>

namespace bk::loopback {
namespace {

TEST(Detector, SwitchTexts) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(on)) << on;
  for (const char* off : {"0", "f", "false", "yes", "on", "", "tRUE"}) EXPECT_FALSE(ParseEnvBool(off)) << off;
  EXPECT_FALSE(ParseEnvBool(nullptr));
}

TEST(Detector, UntrackedSourcesPass) {
  auto d = std::make_shared<Detector>();
  constant::Metadata m;
  EXPECT_TRUE(d->CheckConn(m));
  EXPECT_TRUE(d->CheckPacketConn(m));
  // A loopback source gets past the locality test in CheckPacketConn, so the empty port table
  // decides.
  m.SrcIP = net::IpAddr::V4(127, 0, 0, 1);
  m.SrcPort = 5353;
  EXPECT_TRUE(d->CheckConn(m));
  EXPECT_TRUE(d->CheckPacketConn(m));
}

}  // namespace
}  // namespace bk::loopback
