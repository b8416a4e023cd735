/*
 * Filters entries by attribute key; an entry must carry all requested names, compared without
 * ASCII case.
 */
#include "engine/component/geodata/attr.h"

#include "engine/component/geodata/read_file.h"

namespace bk::component::geodata {

bool BooleanMatcher::Match(const router::Domain& d) const {
  for (const auto& a : d.attribute) {
    if (EqualFoldASCII(a.key, key_)) return true;
  }
  return false;
}

bool AttributeList::Match(const router::Domain& d) const {
  // With no names the loop does not run and every entry passes.
  for (const auto& n : names_) {
    if (!BooleanMatcher(n).Match(d)) return false;
  }
  return true;
}

std::string AttributeList::String() const {
  std::string out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names_[i];
  }
  return out;
}

}  // namespace bk::component::geodata
