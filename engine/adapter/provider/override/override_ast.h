// The tree an override expression compiles to, and the evaluation entry
// points shared by the parser, the evaluator and the built-in functions.
// Internal to this folder.
#pragma once

#include "engine/adapter/provider/override/override_expr.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bk::provider::detail {

using Stream = std::vector<OverrideValue>;
// An empty optional is the no-result marker.
using MaybeValue = std::optional<OverrideValue>;

struct PathSegment {
  enum Kind { kField = 0, kIndex = 1, kIterate = 2 } kind = kField;
  std::string key;
  int64_t index = 0;
};

struct Path {
  std::vector<PathSegment> segments;
  std::string String() const;
};

class ValueExpr {
 public:
  virtual ~ValueExpr() = default;
  virtual Result<MaybeValue> Eval(const OverrideValue& in) const = 0;
  // Stream-capable nodes override these.
  virtual bool IsStream() const { return false; }
  virtual Result<Stream> EvalAll(const OverrideValue& in) const;
  virtual bool IsBatch() const { return false; }
  virtual Result<Stream> EvalAllInputs(const Stream& inputs) const;
  int depth = 1;
};
using ExprPtr = std::shared_ptr<const ValueExpr>;

Result<Stream> EvalStream(const ValueExpr& e, const OverrideValue& in);
Result<MaybeValue> EvalSingle(const ValueExpr& e, const OverrideValue& in);
Result<Stream> EvalStreamInputs(const ValueExpr& e, const Stream& inputs);
Result<Stream> EvalExpressionList(const std::vector<ExprPtr>& es, const OverrideValue& in);

// Built-in function calls (override_functions.cpp).
bool IsKnownFunction(std::string_view name);
bool IsStreamFunction(std::string_view name);
Result<MaybeValue> CallFunction(const std::string& name, const std::vector<ExprPtr>& args, const OverrideValue& in);
Result<Stream> CallStreamFunction(const std::string& name, const std::vector<ExprPtr>& args,
                                  const OverrideValue& in);

}  // namespace bk::provider::detail
