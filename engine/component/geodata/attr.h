// Attribute filters of GeoSite references such as "cn@ads".
#pragma once

#include "engine/component/geodata/router/config_pb.h"

#include <string>
#include <vector>

namespace bk::component::geodata {

// An entry passes when one of its attributes has this key, ignoring case.
class BooleanMatcher {
 public:
  explicit BooleanMatcher(std::string key) : key_(std::move(key)) {}
  bool Match(const router::Domain& d) const;

 private:
  std::string key_;
};

class AttributeList {
 public:
  void Add(std::string name) { names_.push_back(std::move(name)); }
  bool IsEmpty() const { return names_.empty(); }
  // True when the entry passes every attribute.
  bool Match(const router::Domain& d) const;
  // The names joined with ",".
  std::string String() const;

 private:
  std::vector<std::string> names_;
};

}  // namespace bk::component::geodata
