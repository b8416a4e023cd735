// The built-in browser identifiers and host suffixes used for camouflage.
#include "engine/common/convert/converter.h"
#include "engine/common/utils/uuid.h"
#include "engine/common/convert/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

namespace bk::convert {
namespace {

std::vector<std::string> BuildAgents() {
  // Chrome builds across releases; every (platform, build) pair is distinct.
  static const char* kBuilds[] = {
      "65.0.3325.162", "66.0.3359.181", "67.0.3396.99",  "68.0.3440.106", "69.0.3497.100", "70.0.3538.102",
      "71.0.3578.98",  "72.0.3626.121", "73.0.3683.103", "74.0.3729.169", "75.0.3770.142", "76.0.3809.132",
      "77.0.3865.120", "78.0.3904.108", "79.0.3945.130", "80.0.3987.163", "81.0.4044.138", "83.0.4103.116",
      "84.0.4147.135", "85.0.4183.121", "86.0.4240.198", "87.0.4280.141", "88.0.4324.190", "89.0.4389.128",
      "90.0.4430.212", "91.0.4472.124", "92.0.4515.159", "93.0.4577.82",  "94.0.4606.81",  "95.0.4638.69",
      "96.0.4664.110", "97.0.4692.99",  "98.0.4758.102", "99.0.4844.84",  "100.0.4896.127", "101.0.4951.67",
      "102.0.5005.115", "103.0.5060.134", "104.0.5112.102", "105.0.5195.127", "106.0.5249.119", "107.0.5304.107",
      "108.0.5359.125", "109.0.5414.120", "110.0.5481.178", "111.0.5563.147", "112.0.5615.138", "113.0.5672.127",
      "114.0.5735.199", "115.0.5790.171", "116.0.5845.188", "117.0.5938.150", "118.0.5993.118", "119.0.6045.200",
  };
  static const char* kWindows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 6.1; Win64; x64",
                                   "Windows NT 6.3; Win64; x64", "Windows NT 10.0; WOW64"};
  static const char* kAndroid[] = {"Linux; Android 7.0; Moto C Build/NRD90M.059", "Linux; Android 10; K",
                                   "Linux; Android 9; SM-G960F Build/PPR1.180610.011"};
  std::vector<std::string> out;
  auto add = [&](const char* platform, const char* build, bool mobile, std::size_t limit) {
    if (out.size() >= limit) return;
    out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{} {}Safari/537.36",
                              platform, build, mobile ? "Mobile " : ""));
  };
  const std::size_t nb = std::size(kBuilds);
  for (std::size_t i = 0; i < nb * std::size(kWindows); ++i) add(kWindows[i / nb], kBuilds[i % nb], false, 191);
  for (std::size_t i = 0; i < nb * std::size(kAndroid); ++i) add(kAndroid[i / nb], kBuilds[i % nb], true, 191 + 45);
  for (std::size_t i = 0; i < 9; ++i) add("X11; Linux x86_64", kBuilds[nb - 1 - i], false, 191 + 45 + 9);
  for (std::size_t i = 0; i < 5; ++i) add("Macintosh; Intel Mac OS X 10_15_7", kBuilds[nb - 1 - i], false, 250);
  return out;
}

const std::vector<std::string>& HostSuffixes() {
  static const std::vector<std::string> s = {
      ".cloudfront.net",    ".azureedge.net",   ".akamaized.net",  ".fastly.net",     ".herokuapp.com",
      ".vercel.app",        ".netlify.app",     ".pages.dev",      ".workers.dev",    ".appspot.com",
      ".azurewebsites.net", ".cloudapp.net",    ".b-cdn.net",      ".edgekey.net",    ".akamaihd.net",
      ".firebaseapp.com",   ".web.app",         ".github.io",      ".gitlab.io",      "-dot-appspot.com",
  };
  return s;
}

std::size_t RandIndex(std::size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

const std::vector<std::string>& BrowserUserAgents() {
  static const std::vector<std::string> agents = BuildAgents();
  return agents;
}

const std::string& RandUserAgent() {
  const auto& a = BrowserUserAgents();
  return a[RandIndex(a.size())];
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {RandUserAgent()};
}

std::string RandHost() {
  const auto id = utils::NewUUIDV4();
  std::string raw(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  std::string s = Base64Encode(raw, true, false);
  std::string clean;
  for (char c : s) {
    if (c == '-' || c == '_') continue;
    clean.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // 16 random bytes give 22 characters; short of 8 the label is padded.
  while (clean.size() < 11) clean.push_back('0');
  const std::string label = clean.substr(0, 3) + "---" + clean.substr(6, 2) + "-" + clean.substr(clean.size() - 8);
  const auto& suffixes = HostSuffixes();
  return label + suffixes[RandIndex(suffixes.size())];
}

}  // namespace bk::convert
