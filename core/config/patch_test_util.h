// Fixtures shared by the patch step tests.
#pragma once

#include "core/config/patch.h"

#include <gtest/gtest.h>

namespace bk::core::config::testing {

// Uses EXPECT because ASSERT works only in functions returning void; after a failure the test goes
// on with the default config.
inline ::bk::config::RawConfig Profile(const std::string& yaml) {
  auto raw = ::bk::config::UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw.has_value()) << (raw ? "" : raw.error().Message());
  return raw ? *raw : ::bk::config::DefaultRawConfig();
}

inline PatchParams Patch(const char* json) {
  auto p = DecodePatchParams(nlohmann::json::parse(json));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : PatchParams{};
}

// Malformed text makes YAML::Load throw, so it does not reach the expectation.
inline structure::Value Yaml(const std::string& text) {
  auto v = structure::FromYaml(YAML::Load(text));
  EXPECT_TRUE(v.has_value());
  return v ? *v : structure::Value();
}

inline std::string Str(const structure::Value* v) { return v && v->IsString() ? v->AsString() : "<none>"; }

}  // namespace bk::core::config::testing
