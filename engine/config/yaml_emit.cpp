/*
 * Turns a tree of loose values into YAML text by walking it depth first into a yaml-cpp emitter.
 * EncodeYaml sets up the emitter, and Emit recurses through lists and maps and writes scalars as
 * text. Strings take a separate path that decides on quotes. Emitter errors are not checked along
 * the way: the emitter remembers them, and EncodeYaml tests its state once at the end.
 */
#include "engine/config/yaml_emit.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>

namespace bk::config {
namespace {

using structure::Value;

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  // A whole number printed as "1" would read back as an integer, so it becomes "1.0"; "1e+30"
  // already has an exponent and stays.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// A string keeps its plain form only when that form reads back as the
// same string.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  Value back = structure::ResolvePlainScalar(s);
  return !back.IsString() || back.AsString() != s;
}

void EmitString(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void Emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out << YAML::Null; break;
    // Bypasses EmitString on purpose: the boolean stays plain, while the string "true" gets
    // quotes.
    case Value::Kind::kBool: out << (v.AsBool() ? "true" : "false"); break;
    case Value::Kind::kInt: out << fmt::format("{}", v.AsInt()); break;
    case Value::Kind::kUint: out << fmt::format("{}", v.AsUint()); break;
    case Value::Kind::kFloat: out << FloatText(v.AsFloat()); break;
    case Value::Kind::kString: EmitString(out, v.AsString()); break;
    case Value::Kind::kList:
      if (v.AsList().empty()) {
        // An empty block sequence has no line to show, so the flow form "[]" stands for it.
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& e : v.AsList()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case Value::Kind::kMap:
      if (v.AsMap().empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (const auto& e : v.AsMap()) {
        out << YAML::Key;
        // Keys follow the same rules as values, so a key "true" is quoted too.
        Emit(out, e.key);
        out << YAML::Value;
        Emit(out, e.value);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

Result<std::string> EncodeYaml(const Value& v) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetOutputCharset(YAML::EmitNonAscii);
  Emit(out, v);
  if (!out.good()) return Failf("yaml: {}", out.GetLastError());
  std::string s = out.c_str();
  s.push_back('\n');
  return s;
}

}  // namespace bk::config
