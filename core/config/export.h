// "exportConfig": a profile written as a JSON document, optionally with
// its proxy providers turned into inline proxies.
#pragma once

#include "core/config/profile.h"

#include <functional>
#include <string>

namespace bk::core::config {

struct ExportConfigParams {
  std::string path;
  std::string age_secret_key;
  std::string output;
  bool expand_providers = false;
  std::string providers_path;
  bool refresh = false;
};
Status DecodeExportConfigParams(const nlohmann::json& j, ExportConfigParams& out);

// Writes through a temporary file beside the target and a rename (files 0600,
// directories 0750). The owner-safe writer of a privileged core replaces it.
using ProfileWriter = std::function<Status(const std::string& path, std::string_view bytes)>;
void SetProfileWriter(ProfileWriter w);
Status writeProfileFile(const std::string& path, std::string_view bytes);

// Turns proxy providers into inline proxies; installed by the profile
// package. Unset: an export that asks for it fails.
using ProviderExpander = std::function<Status(engcfg::RawConfig& raw, const std::string& providers_path,
                                              const std::string& age_secret_key, bool refresh)>;
void SetProviderExpander(ProviderExpander e);

// The record as JSON under its JSON names (the rule list is "rule").
std::string EncodeRawConfigJson(const engcfg::RawConfig& raw);

Status handleExportConfig(const ExportConfigParams& params);

}  // namespace bk::core::config
