// Helpers over answer messages: TTL rewriting, address extraction, the
// empty authoritative reply and the texts that logs show.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/dns/dnsmsg/message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace bk::dns {

using dnsmsg::Message;
using dnsmsg::Question;
using dnsmsg::RR;

std::uint32_t MinimalTTL(const std::vector<RR>& rrs);
// Lowers TTLs so the smallest becomes ttl (1 for 0), others by the same step.
void UpdateTTL(std::vector<RR>& rrs, std::uint32_t ttl);
void SetMsgTTL(Message& m, std::uint32_t ttl);
void UpdateMsgTTL(Message& m, std::uint32_t ttl);

bool IsIPRequest(const Question& q);
Message HandleMsgWithEmptyAnswer(const Message& query);
std::vector<net::IpAddr> MsgToIP(const Message& m);
std::string MsgToHTTPSRRInfo(const Message& m);
std::string MsgToLogString(const Message& m);

// Cache and single-flight key of a question: name as given, class, type.
std::string QuestionKey(const Question& q);
std::string QuestionKey(const std::string& name, std::uint16_t qtype, std::uint16_t qclass);

// Host name without trailing dots, as logs and policies see it.
std::string TrimDots(std::string_view name);

// Public name of the first configuration of an ECH configuration list.
std::optional<std::string> EchPublicName(std::span<const std::uint8_t> list);

}  // namespace bk::dns
