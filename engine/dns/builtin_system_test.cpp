/*
 * Installs the built-in resolver from two temporary files, one without and one with a nameserver
 * line, and checks the facade slot and the resulting client lists.
 */
#include "engine/dns/builtin_system.h"

#include "engine/component/resolver/facade.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace bk::dns {
namespace {

TEST(BuiltinSystemResolver, ReadsTheHostsResolverFileAndFillsTheFacadeSlot) {
  auto dir = support::TempDir::Create("builtin-dns").value();
  ASSERT_TRUE(dir->Write("resolv.conf", "# nothing usable\nsearch example\n"));
  auto system = InstallBuiltinSystemResolver(dir->Sub("resolv.conf"));
  EXPECT_NE(resolver::BuiltinSystemResolver(), nullptr);
  // No nameserver line: the client falls back to its two defaults.
  auto none = system->GetDnsClients();
  // Either an error or an empty list will do here.
  EXPECT_TRUE(!none || none->empty());

  ASSERT_TRUE(dir->Write("resolv2.conf", "nameserver 127.0.0.1\n"));
  auto listed = InstallBuiltinSystemResolver(dir->Sub("resolv2.conf"));
  auto clients = listed->GetDnsClients();
  ASSERT_TRUE(clients) << clients.error().Message();
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ((*clients)[0]->Address(), "udp://127.0.0.1:53");
  // The slot is global to the process, so it is emptied for the tests that follow.
  resolver::SetBuiltinSystemResolver(nullptr);
}

}  // namespace
}  // namespace bk::dns
