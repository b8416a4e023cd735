// Reading profiles into the raw record: profile files (optionally age
// encrypted), scripted configurations left by the app's override script,
// and the "getConfig" view.
#pragma once

#include "core/config/patch.h"
#include "engine/common/errors/error.h"
#include "engine/config/raw_config.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bk::core::config {

// The data of "setupConfig" and "validateConfig".
struct SetupParams {
  std::map<std::string, std::string> selected_map;
  std::string test_url;
  std::string profile_path;
  std::string age_secret_key;
  std::string scripted_config;
  std::optional<PatchParams> patch;
};
// Over the given defaults (the handler presets test-url and selected-map).
Status DecodeSetupParams(const nlohmann::json& j, SetupParams& out);

// Whole-file reader for files the app names. The default opens regular
// files only, up to 64 MiB; the owner-checked reader of a privileged core
// replaces it.
using FileReader = std::function<Result<std::string>(const std::string& path)>;
void SetFileReader(FileReader reader);
Result<std::string> readFile(const std::string& path);

// Reads a scripted configuration once and deletes it. The file is opened
// beneath its parent directory without following a final link and must be
// a regular file owned by the real user; only a file that passed those
// checks is deleted, and only while its name still refers to it.
Result<std::string> readScriptedOnce(const std::string& path);

// Serialises profile parses (the process-wide age identity list).
std::mutex& ProfileParseMutex();

// Puts bare hexadecimal REALITY short ids in quotes so that they stay text.
std::string QuoteShortIds(std::string_view bytes);

Result<engcfg::RawConfig> parseProfile(std::string_view bytes, const std::string& age_secret_key);
Result<engcfg::RawConfig> readProfile(const std::string& path, const std::string& age_secret_key);
Result<engcfg::RawConfig> decodeScriptedConfig(std::string_view bytes);
// Whole reals below 2^53 in magnitude become integers, in place.
void normalizeJsonNumbers(structure::Value& v);

struct PatchedConfig {
  engcfg::RawConfig raw;
  std::string global;
  std::optional<PatchReport> report;
};
Result<PatchedConfig> loadPatchedConfig(const SetupParams& params);

struct GetConfigParams {
  std::string path;
  std::string age_secret_key;
  std::vector<std::string> disabled_groups;
  bool snippet = false;
};
Status DecodeGetConfigParams(const nlohmann::json& j, GetConfigParams& out);

// Drops the named groups (and groups left without members); installed by
// the group patch package. Empty: groups are dropped by name only.
using DisableGroupsFunc =
    std::function<std::vector<engcfg::OptionMap>(const std::vector<engcfg::OptionMap>&, std::set<std::string>&)>;
void SetDisableGroups(DisableGroupsFunc f);
std::vector<engcfg::OptionMap> disableGroups(const std::vector<engcfg::OptionMap>& groups,
                                             std::set<std::string>& disabled);

// The answer of "getConfig" as JSON text.
Result<std::string> handleGetConfig(const GetConfigParams& params);

}  // namespace bk::core::config
