// The age v1 header: recipient stanzas and the header MAC.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/crypto/bytes.h"
#include "engine/common/errors/error.h"

namespace bk::age {

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  crypto::Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  crypto::Bytes mac;
  // The header text up to and including "---": what the MAC covers.
  std::string_view mac_input;
};

// Parses the header at the start of file; on success payload_offset is
// where the payload begins. Parsing is strict: a header has exactly one
// accepted encoding.
Result<Header> ParseHeader(std::string_view file, size_t& payload_offset);

// Appends the header text up to and including "---".
void MarshalHeaderWithoutMac(const std::vector<Stanza>& stanzas, std::string& out);

// The header MAC key from the file key, and the MAC itself.
crypto::Bytes HeaderMac(crypto::ByteView file_key, std::string_view mac_input);

}  // namespace bk::age
