// The age actions of the core: key pairs, public keys, profile decryption
// and the text tool for the app's key tools.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace bk::core {

void installAgeHandlers();

// "ageCrypt": {"mode","data","keys"} in, {"data","error"} out (JSON).
boost::asio::awaitable<std::string> HandleAgeCrypt(std::string data);

}  // namespace bk::core
