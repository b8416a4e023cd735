/*
 * Checks the packet relay with a handler that returns large answers or fails by name, and checks
 * the address conversion with fixed examples. Relay runs each packet to completion on a private
 * io_context, so the tests read as plain calls.
 */
#include "engine/dns/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;

// run() returns when the coroutine has finished, so out is filled by then; an exception leaves
// through run() and fails the test.
Result<std::vector<std::uint8_t>> Relay(ServicePtr s, const std::vector<std::uint8_t>& q, std::size_t limit) {
  asio::io_context io;
  std::optional<Result<std::vector<std::uint8_t>>> out;
  asio::co_spawn(io, RelayDnsPacket(Context::Background(), s, q, limit),
                 [&](std::exception_ptr e, Result<std::vector<std::uint8_t>> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run();
  return std::move(*out);
}

TEST(RelayTest, AnswersFailuresAndCuts) {
  Handler big = [](ContextPtr, const Message& q) -> async::awaitable<Result<Message>> {
    if (q.question[0].name == "fail.") co_return Fail("down");
    Message r;  // no reply header on purpose: the relay sets it
    r.header.rcode = rcode::kNameError;
    // Ten records of 200 bytes exceed 512 bytes and force a cut in the limited case.
    for (int i = 0; i < 10; ++i) r.answer.push_back(RR::MakeTXT(q.question[0].name, 1, {std::string(200, 'x')}));
    co_return r;
  };
  auto svc = std::make_shared<Service>(big);
  auto q = Message::Query("big.", type::kTXT, 42).Pack().value();
  auto full = Message::Unpack(Relay(svc, q, 0).value()).value();
  EXPECT_EQ(full.header.id, 42);
  EXPECT_TRUE(full.header.response);
  EXPECT_EQ(full.header.rcode, rcode::kNameError);
  EXPECT_EQ(full.answer.size(), 10u);
  // The limit allows 4096, but the query's own UDP size is smaller and decides.
  auto cut = Relay(svc, q, 4096).value();
  EXPECT_LE(cut.size(), 512u);
  EXPECT_TRUE(Message::Unpack(cut).value().header.truncated);
  auto fail = Message::Unpack(Relay(svc, Message::Query("fail.", type::kA, 7).Pack().value(), 0).value()).value();
  EXPECT_EQ(fail.header.rcode, rcode::kServerFailure);
  EXPECT_EQ(fail.header.id, 7);
  // Three bytes are shorter than the 12-byte DNS header, so unpacking fails and no reply packet is
  // made.
  EXPECT_FALSE(Relay(svc, {1, 2, 3}, 0));
}

TEST(RelayTest, Ip4pConversion) {
  // 1f90 is port 8080, and c000:0201 splits into the bytes 192, 0, 2 and 1.
  auto ip = net::IpAddr::Parse("2001::1f90:c000:0201").value();
  auto [v4, port] = LookupIP4P(ip, "443", true);
  EXPECT_EQ(v4.String(), "192.0.2.1");
  EXPECT_EQ(port, "8080");
  EXPECT_EQ(LookupIP4P(ip, "443", false).second, "443");
  // The second byte is 0x02 instead of 0x01, so the prefix check returns the address unchanged.
  EXPECT_EQ(LookupIP4P(net::IpAddr::Parse("2002::1").value(), "1", true).first.String(), "2002::1");
}

}  // namespace
}  // namespace bk::dns
