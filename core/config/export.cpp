/*
 * Turns a profile into a JSON file: readProfile loads the record, an installed expander may
 * rewrite it, EncodeRawConfigJson serialises it, and writeProfileFile passes the bytes to the
 * installed writer or to DefaultWrite. Both hooks are globals guarded by one mutex. They are
 * copied out under the lock and called after it is released, so a slow hook does not block the
 * setters and a hook that calls a setter does not deadlock.
 */
#include "core/config/export.h"

#include "engine/component/resource/safe_write.h"

#include "core/config/json_value.h"
#include "engine/common/clock/clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace bk::core::config {
namespace {

namespace fs = std::filesystem;

std::mutex g_mu;
ProfileWriter g_writer;
ProviderExpander g_expander;

Status DefaultWrite(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    // A parent that already exists keeps its mode; the chmod applies just to one made here.
    if (!fs::exists(target.parent_path(), ec)) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return Failf("mkdir {}: {}", target.parent_path().string(), ec.message());
      ::chmod(target.parent_path().c_str(), 0750);
    }
  }
  return component::resource::SafeWrite(path, bytes, 0600, false);
}

}  // namespace

// A missing key or a value of the wrong type is ignored and leaves the field of out as the caller
// set it. Only a non-object and an empty output path are refused.
Status DecodeExportConfigParams(const nlohmann::json& j, ExportConfigParams& out) {
  if (!j.is_object()) return Fail("export params: expected an object");
  auto text = [&](const char* key, std::string& dst) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) dst = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& dst) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) dst = it->get<bool>();
  };
  text("path", out.path);
  text("age-secret-key", out.age_secret_key);
  text("output", out.output);
  text("providers-path", out.providers_path);
  flag("expand-providers", out.expand_providers);
  flag("refresh", out.refresh);
  if (out.output.empty()) return Fail("output path is empty");
  return Ok();
}

void SetProfileWriter(ProfileWriter w) {
  std::lock_guard lk(g_mu);
  g_writer = std::move(w);
}

Status writeProfileFile(const std::string& path, std::string_view bytes) {
  ProfileWriter w;
  {
    std::lock_guard lk(g_mu);
    w = g_writer;
  }
  // An empty function means no writer, so SetProfileWriter({}) brings the default back.
  return w ? w(path, bytes) : DefaultWrite(path, bytes);
}

void SetProviderExpander(ProviderExpander e) {
  std::lock_guard lk(g_mu);
  g_expander = std::move(e);
}

std::string EncodeRawConfigJson(const engcfg::RawConfig& raw) {
  nlohmann::ordered_json j = ValueToJson(engcfg::EncodeRawConfig(raw));
  if (j.contains("rules")) {
    nlohmann::ordered_json out;
    // The object is rebuilt key by key because erasing and reinserting would move the list to the
    // end: mode, rules, dns becomes mode, rule, dns.
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key() == "rules" ? "rule" : it.key()] = it.value();
    j = std::move(out);
  }
  return j.dump();
}

Status handleExportConfig(const ExportConfigParams& params) {
  BK_TRY(engcfg::RawConfig raw, readProfile(params.path, params.age_secret_key));
  if (params.expand_providers) {
    ProviderExpander e;
    {
      std::lock_guard lk(g_mu);
      e = g_expander;
    }
    // This fails before any write, so a refused export leaves an existing output file as it was.
    if (!e) return Fail("provider expansion is not supported in this build");
    BK_CHECK(e(raw, params.providers_path, params.age_secret_key, params.refresh));
  }
  return writeProfileFile(params.output, EncodeRawConfigJson(raw));
}

}  // namespace bk::core::config
