// The override-expression language: small programs that read and rewrite
// one proxy mapping of a provider. A text compiles once (lexer, parser) into
// statements; running them never changes the compiled form, so one
// expression serves many mappings on many tasks at once.
#pragma once

#include "engine/adapter/provider/override/override_value.h"
#include "engine/common/errors/error.h"
#include "engine/common/structure/structure.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::provider {

enum class OverrideTokenKind : std::uint8_t {
  kEnd = 0,
  kDot,
  kIdent,  // also "~"
  kString,
  kNumber,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kSemicolon,
  kColon,
  kPipe,
  kAssign,       // =
  kUpdateAssign, // |=
  kAddAssign,    // +=
  kSubAssign,    // -=
  kMulAssign,    // *=
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAlt,  // //
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
};

struct OverrideToken {
  OverrideTokenKind kind = OverrideTokenKind::kEnd;
  std::string text;  // raw, for strings the undecoded content between the quotes
  std::size_t pos = 0;
};

Result<std::vector<OverrideToken>> LexOverrideExpr(std::string_view text);

// Nesting allowed in one expression, both while parsing and in the tree the
// evaluator walks; deeper text fails to compile instead of exhausting the stack.
inline constexpr int kMaxOverrideDepth = 200;

class OverrideStatement {
 public:
  virtual ~OverrideStatement() = default;
  // Runs against one proxy mapping (a map value), changing it in place.
  virtual Status Apply(OverrideValue& mapping) const = 0;
};

// One compiled override expression.
class OverrideExpr {
 public:
  static constexpr const char* kStructureTypeName = "provider.OverrideExpr";
  OverrideExpr() = default;

  // The option decoder's text hook: compiles text; an error leaves *this alone.
  Status UnmarshalText(std::string_view text);
  std::string MarshalText() const { return source_; }
  const std::string& String() const { return source_; }

  // Runs every statement in order; the first failure stops.
  Status Run(OverrideValue& mapping) const;

  const std::vector<std::shared_ptr<const OverrideStatement>>& Statements() const { return statements_; }

 private:
  friend Result<OverrideExpr> NewOverrideExpr(std::string_view text);
  std::string source_;
  std::vector<std::shared_ptr<const OverrideStatement>> statements_;
};

Result<OverrideExpr> NewOverrideExpr(std::string_view text);

}  // namespace bk::provider
