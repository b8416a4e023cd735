/*
 * Tests the list authenticator and the accept-all one through the public interface: exact pair
 * matching, empty passwords, the null result for an empty list, and repeated names.
 */
#include "engine/component/auth/authenticator.h"

#include <gtest/gtest.h>

namespace bk::component::auth {
namespace {

TEST(Authenticator, ListVerifiesExactPairs) {
  auto a = NewAuthenticator({{"alice", "secret"}, {"bob", ""}, {"ab", "c"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "ab"}));
  // The pair "ab" and "c" is listed while "a" and "bc" is not; joined, both read "abc", so this
  // fails if the boundary between name and password is lost.
  struct Case {
    const char* u;
    const char* p;
    bool ok;
  } cases[] = {{"alice", "secret", true}, {"alice", "secreT", false}, {"alice", "", false}, {"bob", "", true},
               {"ab", "c", true},         {"a", "bc", false},         {"", "", false},      {"carol", "secret", false}};
  for (auto c : cases) EXPECT_EQ(a->Verify(c.u, c.p), c.ok) << c.u << "/" << c.p;
  EXPECT_EQ(NewAuthenticator({}), nullptr);
}

TEST(Authenticator, AlwaysValidAcceptsAll) {
  EXPECT_TRUE(AlwaysValid()->Verify("", ""));
  EXPECT_TRUE(AlwaysValid()->Verify("x", "y"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace bk::component::auth

namespace bk::component::auth {
namespace {

TEST(Authenticator, LaterEntryOfANameReplacesItsPassword) {
  auto a = NewAuthenticator({{"alice", "old"}, {"bob", "b"}, {"alice", "new"}});
  EXPECT_TRUE(a->Verify("alice", "new"));
  EXPECT_FALSE(a->Verify("alice", "old"));
  EXPECT_TRUE(a->Verify("bob", "b"));
  // The repeated name stays in the user list although only its newest password verifies.
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
}

}  // namespace
}  // namespace bk::component::auth
