// One SNTP request and reply (client mode, RFC 5905 packet layout).
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace bk::ntp {

inline constexpr std::size_t kPacketSize = 48;
using Packet = std::array<std::uint8_t, kPacketSize>;

struct Reply {
  SysTime transmit;  // the server's transmit time
  std::chrono::nanoseconds offset{0};  // server minus local clock
};

// The request: leap 3, version 4, client mode; the transmit field carries
// nonce instead of the local time, so only a reply echoing it is ours.
Packet BuildRequest(const std::array<std::uint8_t, 8>& nonce);

// Checks and evaluates a reply: it must echo nonce as its originate time,
// be in server mode with stratum 1-15 and a leap indicator other than 3.
// t1 and t4 are the local send and receive times.
Result<Reply> ParseReply(std::span<const std::uint8_t> data, const std::array<std::uint8_t, 8>& nonce, SysTime t1,
                         SysTime t4);

// Seconds and fraction since 1900 as carried in packets; times before
// 2036 and after (era 1) are both read correctly.
std::uint64_t ToNtpTime(SysTime t);
SysTime FromNtpTime(std::uint64_t v);

// Sends one request to host:port over UDP and waits up to timeout.
boost::asio::awaitable<Result<Reply>> Exchange(std::string host, std::uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace bk::ntp
