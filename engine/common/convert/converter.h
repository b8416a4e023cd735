// Share links into proxy mappings: a subscription body that is not a YAML
// document (plain lines or base64 of them) becomes one `proxies:` entry per
// recognised link, keyed exactly as a hand-written entry would be.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bk::convert {

using ProxyMapping = structure::Value;

// Fails with "convert v2ray subscribe error: format invalid" when no line
// gives an entry.
Result<std::vector<ProxyMapping>> ConvertsV2Ray(std::string_view body);

// Unpadded forms for lengths that are not a multiple of 4, padded forms
// otherwise; standard alphabet first, then the URL-safe one.
Result<std::string> TryDecodeBase64(std::string_view text);

// A random host name under a public hosting domain.
std::string RandHost();
// Sets a random browser "User-Agent" unless one is present.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);
// One entry of the browser identifier list, chosen at random.
const std::string& RandUserAgent();
const std::vector<std::string>& BrowserUserAgents();

namespace detail {
// Standard alphabet, unpadded then padded; line breaks skipped.
Result<std::string> tryDecodeBase64(std::string_view bytes);
std::string urlSafe(std::string_view s);
std::string uniqueName(std::map<std::string, int>& names, const std::string& base);
}  // namespace detail

}  // namespace bk::convert
