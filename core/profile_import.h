// Importing a downloaded or picked profile into the profile directory:
// confined paths, transfer decompression, UTF-8 and age handling, tab and
// geodata repairs, validation, and writes through a temporary sibling.
#pragma once

#include "core/guard.h"
#include "engine/common/errors/error.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bk::core {

inline constexpr std::size_t kMaxDecompressedProfile = 64u << 20;

struct ImportProfileParams {
  std::string source;
  std::string output;
  bool decompress = false;
  std::vector<std::string> encodings;
  std::string ageSecretKey;
  bool validate = false;
  std::optional<nlohmann::json> setup;  // SetupParams as sent
};
// The JSON object of "importProfile"; the error is the decoder's text.
Result<ImportProfileParams> decodeImportProfileParams(std::string_view json);

// Every answer is empty on success, otherwise the reason.
boost::asio::awaitable<std::string> handleImportProfile(ImportProfileParams p);
// Full engine parse under the profile-parse lock.
boost::asio::awaitable<std::string> validateProfileContent(std::string content, std::string ageKey);
boost::asio::awaitable<std::string> importValidatedProfile(std::string content, std::string output,
                                                           nlohmann::json setup);
std::string writeProfile(const std::string& output, std::string_view content);
Status writeProfileFile(const std::string& path, std::string_view content, bool sync);

// What "validateConfig" with setup parameters runs: the configuration
// pipeline installs it. Its argument is the ValidateConfigParams object.
using ValidateConfigHandler = std::function<boost::asio::awaitable<std::string>(nlohmann::json params)>;
void setValidateConfigHandler(ValidateConfigHandler h);

// Steps, exposed for the merge and export and for tests.
Status checkImportPath(const std::string& path, const std::vector<std::string>& roots);
std::vector<std::string> importPathRoots();
std::string decompressProfile(std::string content, const std::vector<std::string>& encodings);
Result<std::string> gunzipProfile(std::string_view content);
Result<std::string> inflateProfile(std::string_view content);
std::string replaceInvalidUTF8(std::string content);
boost::asio::awaitable<std::string> decryptProfile(std::string content, std::string ageKey);
std::string patchYamlTabs(std::string content);
std::size_t jsWhitespaceSize(std::string_view content, std::size_t pos);
std::optional<std::pair<std::size_t, std::size_t>> matchGeodataMode(std::string_view content, std::size_t pos);
std::string patchGeodataMode(std::string content);
std::string validateProfileShape(std::string_view content);
// Bare hexadecimal REALITY short ids become quoted texts before a parse.
std::string quoteHexShortIds(std::string content);
std::string tempProfilePath(const std::string& output);
Result<std::string> writeTempProfile(const std::string& output, std::string_view content);
Status copyProfileFile(const std::string& source, const std::string& destination);
Status commitTempProfile(const std::string& temporary, const std::string& output);

// Registers "importProfile".
void installImportHandlers();

}  // namespace bk::core
