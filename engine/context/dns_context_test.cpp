/*
 * Checks that contexts sharing one parent get their own ids and answer types, while deadline and
 * cancellation come through from that parent.
 */
#include "engine/context/dns_context.h"

#include <gtest/gtest.h>

namespace bk::context {
namespace {

TEST(DNSContextTest, TypeIdAndForwarding) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto a = NewDNSContext(parent);
  auto b = NewDNSContext(parent);
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().Version(), 4);

  EXPECT_EQ(a->Type(), "");
  a->SetType(DNSTypeFakeIP);
  EXPECT_EQ(a->Type(), "fakeip");
  EXPECT_EQ(b->Type(), "");

  EXPECT_EQ(a->Deadline(), parent->Deadline());
  EXPECT_FALSE(a->Err().has_value());
  // Cancelling the parent must show in both the stop token and the error, without waiting for the
  // five seconds.
  cancel();
  EXPECT_TRUE(a->Done().stop_requested());
  ASSERT_TRUE(a->Err().has_value());
  EXPECT_EQ(a->Err()->Message(), "context canceled");
}

}  // namespace
}  // namespace bk::context
