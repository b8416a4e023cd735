/*
 * Helpers behind the map's JSON and YAML methods. HtmlSafe is the last pass over finished JSON
 * text, while ToYaml and FromYaml walk whole value trees in opposite directions. They are not
 * exact inverses: ToYaml writes typed numbers and booleans, but FromYaml brings each scalar back
 * as a string.
 */
#include "engine/common/orderedmap/orderedmap.h"

namespace bk::orderedmap::detail {

std::string HtmlSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // In UTF-8 the separators are the bytes e2 80 a8 and e2 80 a9. The bound on i + 2 means a
        // sequence cut off at the end of the text is copied as it stands.
        if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
          out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

int YamlKindNumber(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return 2;
    case YAML::NodeType::Map: return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null: return 8;
    default: return 0;
  }
}

YAML::Node ToYaml(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::boolean: return YAML::Node(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return YAML::Node(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return YAML::Node(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return YAML::Node(j.get<double>());
    case nlohmann::json::value_t::string: return YAML::Node(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : j) n.push_back(ToYaml(e));
      return n;
    }
    case nlohmann::json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      // force_insert appends without looking for an equal key, which is enough because the keys of
      // a JSON object are unique.
      for (auto it = j.begin(); it != j.end(); ++it) n.force_insert(YAML::Node(it.key()), ToYaml(it.value()));
      return n;
    }
    default: return YAML::Node();
  }
}

nlohmann::json FromYaml(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(FromYaml(e));
      return a;
    }
    case YAML::NodeType::Map: {
      nlohmann::json o = nlohmann::json::object();
      // A repeated key overwrites, so the last value wins. A key that is itself a sequence or map
      // makes as throw, which UnmarshalYAML turns into a failed Status.
      for (auto it = n.begin(); it != n.end(); ++it) o[it->first.as<std::string>()] = FromYaml(it->second);
      return o;
    }
    case YAML::NodeType::Scalar: return n.Scalar();
    default: return nullptr;
  }
}

}  // namespace bk::orderedmap::detail
