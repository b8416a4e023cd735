// Expression and statement records of the override language. Internal.
#pragma once

#include "engine/adapter/provider/override/override_ast.h"

#include <algorithm>

namespace bk::provider::detail {

// Defines the tree that a parsed override is made of: value expressions, which read an input
// value, and statements, which change a mapping in place. Constructors that take child expressions
// work out depth from them, so nesting can be checked as soon as a node exists. Nodes that are
// always streams pass Eval on to EvalSingle and produce their results through EvalAll, while the
// others evaluate in Eval itself.
Result<std::string> DecodeOverrideString(std::string_view raw, std::size_t column);

// An empty list gives 0 and a null entry counts as 0. With children of depth 1 and 3 the result is
// 3; the callers add 1 for the node itself, giving 4.
inline int MaxDepth(const std::vector<ExprPtr>& es) {
  int d = 0;
  for (const auto& e : es) d = std::max(d, e ? e->depth : 0);
  return d;
}

class LiteralExpr final : public ValueExpr {
 public:
  explicit LiteralExpr(OverrideValue v) : value(std::move(v)) {}
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  OverrideValue value;
};

// literal holds text whose escapes are already decoded; the parser leaves it empty in an
// expression part.
struct StringPart {
  std::string literal;
  ExprPtr expression;  // null for a literal part
};

class StringExpr final : public ValueExpr {
 public:
  explicit StringExpr(std::vector<StringPart> p) : parts(std::move(p)) {
    for (const auto& part : parts) {
      if (part.expression) depth = std::max(depth, part.expression->depth + 1);
    }
  }
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  std::vector<StringPart> parts;
};

class PathExpr final : public ValueExpr {
 public:
  explicit PathExpr(Path p) : path(std::move(p)) {}
  Result<MaybeValue> Eval(const OverrideValue& in) const override { return EvalSingle(*this, in); }
  bool IsStream() const override { return true; }
  Result<Stream> EvalAll(const OverrideValue& in) const override;
  Path path;
};

class ArrayExpr final : public ValueExpr {
 public:
  explicit ArrayExpr(std::vector<ExprPtr> v) : values(std::move(v)) { depth = MaxDepth(values) + 1; }
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  std::vector<ExprPtr> values;
};

// Entries stay in source order and repeated keys are not merged here, so {"a": 1, "a": 2} holds
// two entries.
struct MapEntryExpr {
  std::string key;
  ExprPtr value;
};

class MapExpr final : public ValueExpr {
 public:
  explicit MapExpr(std::vector<MapEntryExpr> e) : entries(std::move(e)) {
    for (const auto& x : entries) depth = std::max(depth, x.value->depth + 1);
  }
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  std::vector<MapEntryExpr> entries;
};

// Has no constructor to work out depth: whoever builds one fills path, op and value, then sets
// depth to value->depth + 1 before the depth is checked.
class UpdateExpr final : public ValueExpr {
 public:
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  Path path;
  OverrideTokenKind op = OverrideTokenKind::kAssign;
  ExprPtr value;
};

class BinaryExpr final : public ValueExpr {
 public:
  BinaryExpr(std::string o, ExprPtr l, ExprPtr r) : op(std::move(o)), left(std::move(l)), right(std::move(r)) {
    // Reads the members, since l and r have been moved from by the time the body runs.
    depth = std::max(left->depth, right->depth) + 1;
  }
  Result<MaybeValue> Eval(const OverrideValue& in) const override { return EvalSingle(*this, in); }
  bool IsStream() const override { return true; }
  Result<Stream> EvalAll(const OverrideValue& in) const override;
  std::string op;
  ExprPtr left, right;
};

class PipelineExpr final : public ValueExpr {
 public:
  explicit PipelineExpr(std::vector<ExprPtr> s) : stages(std::move(s)) { depth = MaxDepth(stages) + 1; }
  Result<MaybeValue> Eval(const OverrideValue& in) const override { return EvalSingle(*this, in); }
  bool IsStream() const override { return true; }
  Result<Stream> EvalAll(const OverrideValue& in) const override;
  std::vector<ExprPtr> stages;
};

class UnionExpr final : public ValueExpr {
 public:
  explicit UnionExpr(std::vector<ExprPtr> v) : values(std::move(v)) { depth = MaxDepth(values) + 1; }
  Result<MaybeValue> Eval(const OverrideValue& in) const override { return EvalSingle(*this, in); }
  bool IsStream() const override { return true; }
  // Wraps the one input in a stream so that single and batch evaluation share EvalAllInputs.
  Result<Stream> EvalAll(const OverrideValue& in) const override { return EvalAllInputs(Stream{in}); }
  bool IsBatch() const override { return true; }
  Result<Stream> EvalAllInputs(const Stream& inputs) const override;
  std::vector<ExprPtr> values;
};

class FunctionExpr final : public ValueExpr {
 public:
  FunctionExpr(std::string n, std::vector<ExprPtr> a, bool stream)
      : name(std::move(n)), args(std::move(a)), stream_(stream) {
    depth = MaxDepth(args) + 1;
  }
  Result<MaybeValue> Eval(const OverrideValue& in) const override;
  bool IsStream() const override { return stream_; }
  Result<Stream> EvalAll(const OverrideValue& in) const override;
  std::string name;
  std::vector<ExprPtr> args;

 private:
  bool stream_;
};

class FilterStatement final : public OverrideStatement {
 public:
  explicit FilterStatement(ExprPtr e) : expression(std::move(e)) {}
  Status Apply(OverrideValue& mapping) const override;
  ExprPtr expression;
};

// The parser fills exactly one of the two: (.a | select(.b)) gives a stage with path .a, then a
// stage with only a condition.
struct TargetStage {
  std::optional<Path> path;
  ExprPtr condition;
};

struct AssignTarget {
  std::vector<TargetStage> stages;
};

class AssignStatement final : public OverrideStatement {
 public:
  Status Apply(OverrideValue& mapping) const override;
  Path path;
  // Set when the left side is in parentheses, and path then stays empty; otherwise path holds the
  // target.
  std::optional<AssignTarget> target;
  OverrideTokenKind op = OverrideTokenKind::kAssign;
  ExprPtr value;
};

class DeleteStatement final : public OverrideStatement {
 public:
  explicit DeleteStatement(std::vector<Path> p) : paths(std::move(p)) {}
  Status Apply(OverrideValue& mapping) const override;
  std::vector<Path> paths;
};

}  // namespace bk::provider::detail
