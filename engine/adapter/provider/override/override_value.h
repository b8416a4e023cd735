// Value semantics under the override-expression language: the infix
// operators, equality, ordering, containment, type names, copying, merging,
// flattening and unique keys. Values are the loosely typed profile values
// (structure::Value); mappings are expected to have text keys. Every error
// text here is part of the user-visible messages of a provider.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <string>
#include <string_view>

namespace bk::provider {

using OverrideValue = structure::Value;

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
std::string OverrideType(const OverrideValue& v);

struct OverrideNumberInfo {
  bool is_number = false;
  bool is_integer = false;
  double value = 0;
};
OverrideNumberInfo OverrideNumber(const OverrideValue& v);

// Neither null nor false.
bool OverrideTruthy(const OverrideValue& v);
bool OverrideIsScalar(const OverrideValue& v);

// The default text form where a value meets text: texts as they are,
// true/false, integers in decimal, reals shortest ("1e+06").
std::string OverridePrintedForm(const OverrideValue& v);
// YAML text of any value without the final line break.
std::string OverrideYamlText(const OverrideValue& v);

Result<OverrideValue> EvaluateOverrideBinary(std::string_view op, const OverrideValue& left,
                                             const OverrideValue& right);
Result<OverrideValue> EvaluateOverrideNumbers(std::string_view op, const OverrideValue& left,
                                              const OverrideValue& right);

Result<int> CompareOverrideValues(const OverrideValue& a, const OverrideValue& b);
Result<int> CompareOverrideSortValues(const OverrideValue& a, const OverrideValue& b);

bool OverrideEqual(const OverrideValue& a, const OverrideValue& b);
bool OverrideYQEqual(const OverrideValue& a, const OverrideValue& b);
bool OverrideContains(const OverrideValue& a, const OverrideValue& b);

// Deep copy of mappings and sequences.
OverrideValue CloneOverrideValue(const OverrideValue& v);
OverrideValue MergeOverrideMaps(const OverrideValue& a, const OverrideValue& b);
// Negative depth flattens every level; 0 copies.
OverrideValue FlattenOverrideArray(const OverrideValue::List& seq, int64_t depth);
Result<std::string> OverrideUniqueKey(const OverrideValue& v);

// Map helpers for text-keyed mappings.
const OverrideValue* OverrideMapGet(const OverrideValue::Map& m, std::string_view key);
void OverrideMapSet(OverrideValue::Map& m, std::string_view key, OverrideValue v);
bool OverrideMapErase(OverrideValue::Map& m, std::string_view key);
// Members in ascending bytewise key order (the order results show).
std::vector<const structure::MapEntry*> OverrideSortedEntries(const OverrideValue::Map& m);

}  // namespace bk::provider
