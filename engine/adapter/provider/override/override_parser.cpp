// Lexer and parser of override expressions.
#include "engine/adapter/provider/override/override_ast.h"
#include "engine/adapter/provider/override/override_nodes.h"
#include "engine/common/text/quote.h"

#include <charconv>
#include <cstdlib>

namespace bk::provider {

using detail::ExprPtr;
using TK = OverrideTokenKind;

namespace {

// Turns override text into a list of statements and runs them against a mapping. The lexer cuts
// the text into tokens that remember their byte offset, and a recursive-descent parser with a
// single cursor builds the tree from them. String tokens keep their raw text, because escapes and
// interpolations are only resolved while parsing, where each interpolation gets a nested lexer and
// parser. Nesting is limited twice, for the parser's own recursion and for the height of the tree.
// Run then applies the statements in source order.
bool IsSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// ASCII letters and the Latin-1 letters, judged byte by byte.
bool IsLetterByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // 0xD7 and 0xF7 are the Latin-1 multiplication and division signs. A UTF-8 letter such as 0xC3
  // 0xA9 does not form a name, as 0xC3 passes but 0xA9 does not; such keys have to be quoted.
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

// A byte as a single-quoted character; bytes above 0x7F as their Latin-1 character.
std::string QuoteByte(unsigned char c) {
  std::string ch;
  if (c < 0x80) {
    ch.push_back(static_cast<char>(c));
  } else {
    // Two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9.
    ch.push_back(static_cast<char>(0xC0 | (c >> 6)));
    ch.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = text::Quote(ch);  // "..." form
  // The two quote characters swap roles between the styles: a single quote needs a backslash here
  // and a double quote does not, so neither can reuse the escaping in q.
  if (ch == "'") return "'\\''";
  if (ch == "\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// Offsets in tokens count from 0, columns in messages from 1. Blank or comment-only text is no
// error here: it gives a lone kEnd, which Parse reports as an empty expression.
Result<std::vector<OverrideToken>> LexOverrideExpr(std::string_view s) {
  std::vector<OverrideToken> out;
  std::size_t i = 0;
  auto push = [&](TK k, std::size_t len) {
    out.push_back(OverrideToken{k, std::string(s.substr(i, len)), i});
    i += len;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Stays 0 at the last byte, so the two-character operators below cannot match past the end.
    const unsigned char n = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (IsSpaceByte(c)) {
      ++i;
      continue;
    }
    // Ends the whole scan, not just the line, so text after a line break is dropped too. A #
    // inside a string never gets here, as the string branch consumes it in one go.
    if (c == '#') break;
    // continue goes on with the outer loop, while the break in default only leaves the switch and
    // falls to the string, number and name branches.
    switch (c) {
      case '.': push(TK::kDot, 1); continue;
      case '(': push(TK::kLParen, 1); continue;
      case ')': push(TK::kRParen, 1); continue;
      case '[': push(TK::kLBracket, 1); continue;
      case ']': push(TK::kRBracket, 1); continue;
      case '{': push(TK::kLBrace, 1); continue;
      case '}': push(TK::kRBrace, 1); continue;
      case ',': push(TK::kComma, 1); continue;
      case ';': push(TK::kSemicolon, 1); continue;
      case ':': push(TK::kColon, 1); continue;
      case '%': push(TK::kPercent, 1); continue;
      // Becomes an identifier so that ParsePrimary can treat it as another spelling of null.
      case '~': push(TK::kIdent, 1); continue;
      case '|': n == '=' ? push(TK::kUpdateAssign, 2) : push(TK::kPipe, 1); continue;
      case '+': n == '=' ? push(TK::kAddAssign, 2) : push(TK::kPlus, 1); continue;
      case '-': n == '=' ? push(TK::kSubAssign, 2) : push(TK::kMinus, 1); continue;
      case '*': n == '=' ? push(TK::kMulAssign, 2) : push(TK::kStar, 1); continue;
      case '/': n == '/' ? push(TK::kAlt, 2) : push(TK::kSlash, 1); continue;
      case '=': n == '=' ? push(TK::kEq, 2) : push(TK::kAssign, 1); continue;
      case '<': n == '=' ? push(TK::kLe, 2) : push(TK::kLt, 1); continue;
      case '>': n == '=' ? push(TK::kGe, 2) : push(TK::kGt, 1); continue;
      case '!':
        if (n == '=') {
          push(TK::kNe, 2);
          continue;
        }
        return Failf("unexpected {} at column {}", QuoteByte(c), i + 1);
      default: break;
    }
    if (c == '"') {
      // A backslash skips two bytes, so \" does not close the string. A backslash as the last byte
      // moves j past the end, which the >= test below reports as unterminated.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      if (j >= s.size()) return Failf("unterminated string at column {}", i + 1);
      // Bypasses push because the text leaves out the quotes while the offset still points at the
      // opening one. Escapes stay undecoded so that ParseString can still tell \( from plain text.
      out.push_back(OverrideToken{TK::kString, std::string(s.substr(i + 1, j - i - 1)), i});
      i = j + 1;
      continue;
    }
    if (IsDigit(c)) {
      std::size_t j = i;
      // Number scanning is loose: 0x without digits or 1e pass as one token, and ParseNumber
      // refuses them with the full text in the message.
      if (c == '0' && (n == 'x' || n == 'X')) {
        j += 2;
        while (j < s.size() && IsHex(static_cast<unsigned char>(s[j]))) ++j;
      } else {
        while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == '.') {
          ++j;
          while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
        }
        if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
          ++j;
          if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
          while (j < s.size() && IsDigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      push(TK::kNumber, j - i);
      continue;
    }
    if (c == '_' || IsLetterByte(c)) {
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        // A minus inside a name belongs to it, so .a-1 is a single field called a-1; subtraction
        // needs a space, as in .a - 1.
        if (!(IsLetterByte(d) || IsDigit(d) || d == '_' || d == '-')) break;
        ++j;
      }
      push(TK::kIdent, j - i);
      continue;
    }
    return Failf("unexpected {} at column {}", QuoteByte(c), i + 1);
  }
  // The parser reads the current token without a bounds check and relies on this last one to stop.
  out.push_back(OverrideToken{TK::kEnd, "", s.size()});
  return out;
}

namespace detail {

Result<std::string> DecodeOverrideString(std::string_view raw, std::size_t column) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) return Failf("invalid string escape at column {}", column);
    const char e = raw[++i];
    if (e == '"') out.push_back('"');
    else if (e == '\\') out.push_back('\\');
    else if (e == 'n') out.push_back('\n');
    else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

// Compares by enum order, so the assignment kinds must stay next to each other, from kAssign to
// kMulAssign.
bool IsAssignOp(TK k) { return k >= TK::kAssign && k <= TK::kMulAssign; }

// Each parse method starts on the first token of its construct and leaves the cursor just after
// the last one. After an error the cursor is not put back, except in StartsAssignment and
// TryUpdate, which look ahead and restore it.
class Parser {
 public:
  Parser(std::vector<OverrideToken> tokens, int depth) : toks_(std::move(tokens)), depth_(depth) {}

  Result<std::vector<std::shared_ptr<const OverrideStatement>>> Parse() {
    if (Cur().kind == TK::kEnd) return Fail("expression is empty");
    std::vector<std::shared_ptr<const OverrideStatement>> out;
    BK_TRY(auto first, ParseStatement());
    out.push_back(std::move(first));
    // Seen only after del or an assignment. In .a = 1 | .b = 2 the first value stops at the pipe,
    // giving two statements, whereas a filter such as .a | .b takes its pipes in ParseFull and
    // stays one statement.
    while (Cur().kind == TK::kPipe) {
      ++pos_;
      if (Cur().kind == TK::kEnd) return Err("expected expression after pipe");
      BK_TRY(auto next, ParseStatement());
      out.push_back(std::move(next));
    }
    // Whatever no rule consumed, such as a stray closing bracket, ends up here.
    if (Cur().kind != TK::kEnd) return Err(fmt::format("unexpected {}", text::Quote(Cur().text)));
    return out;
  }

  // One complete union expression (an interpolation's text).
  Result<ExprPtr> ParseWholeValue() {
    BK_TRY(ExprPtr e, ParseUnion());
    if (Cur().kind != TK::kEnd) return Err(fmt::format("unexpected {}", text::Quote(Cur().text)));
    return e;
  }

 private:
  const OverrideToken& Cur() const { return toks_[pos_]; }
  const OverrideToken& Peek(std::size_t k) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  bool IsIdent(std::string_view name) const { return Cur().kind == TK::kIdent && Cur().text == name; }

  std::unexpected<Error> Err(std::string msg) const { return ErrAt(Cur().pos, std::move(msg)); }
  static std::unexpected<Error> ErrAt(std::size_t pos, std::string msg) {
    return Failf("column {}: {}", pos + 1, msg);
  }

  // Guards recursion of the parser itself.
  struct DepthGuard {
    Parser* p;
    // Undone by the destructor, so early returns on errors also bring the counter back.
    explicit DepthGuard(Parser* parser) : p(parser) { ++p->depth_; }
    ~DepthGuard() { --p->depth_; }
  };
  Status CheckDepth() const {
    if (depth_ > kMaxOverrideDepth) return Err("expression nested too deeply");
    return Ok();
  }
  // Guards the depth of the tree being built.
  Result<ExprPtr> Checked(std::shared_ptr<ValueExpr> e, std::size_t pos) const {
    // Needed beside CheckDepth: a chain such as 1 + 1 + 1 is built in a loop without deeper
    // recursion, yet each operator makes the tree one level higher.
    if (e->depth > kMaxOverrideDepth) return ErrAt(pos, "expression nested too deeply");
    return ExprPtr(std::move(e));
  }

  // Tries del first, then an assignment, and takes the rest as a filter. del is special only at
  // the start of a statement; elsewhere it is looked up like any other function name.
  Result<std::shared_ptr<const OverrideStatement>> ParseStatement() {
    if (IsIdent("del")) {
      ++pos_;
      if (Cur().kind != TK::kLParen) return Err("expected '(' after del");
      ++pos_;
      std::vector<Path> paths;
      // Runs at least once, and ParsePath insists on a dot, so del() is an error.
      while (true) {
        BK_TRY(Path p, ParsePath());
        paths.push_back(std::move(p));
        if (Cur().kind != TK::kComma) break;
        ++pos_;
      }
      if (Cur().kind != TK::kRParen) return Err("expected ')' after del arguments");
      ++pos_;
      for (const auto& p : paths) {
        // ParsePath returns no segments for a bare dot, which stands for the whole mapping.
        if (p.segments.empty()) return Err("del(.) cannot be represented by a mapping override");
      }
      return std::shared_ptr<const OverrideStatement>(std::make_shared<DeleteStatement>(std::move(paths)));
    }
    if (StartsAssignment()) {
      auto st = std::make_shared<AssignStatement>();
      if (Cur().kind == TK::kLParen) {
        BK_TRY(st->target, ParseTarget());
      } else {
        BK_TRY(st->path, ParsePath());
      }
      if (!IsAssignOp(Cur().kind)) return Err("expected assignment operator after path");
      st->op = Cur().kind;
      ++pos_;
      BK_TRY(st->value, ParseAssignValue());
      return std::shared_ptr<const OverrideStatement>(std::move(st));
    }
    BK_TRY(ExprPtr e, ParseUnion());
    return std::shared_ptr<const OverrideStatement>(std::make_shared<FilterStatement>(std::move(e)));
  }

  // Decides without consuming anything. A path that fails to parse answers no; the filter route
  // then reads it again and reports the error.
  bool StartsAssignment() {
    if (Cur().kind == TK::kDot) {
      const std::size_t save = pos_;
      auto p = ParsePath();
      const bool yes = p.has_value() && IsAssignOp(Cur().kind);
      pos_ = save;
      return yes;
    }
    if (Cur().kind == TK::kLParen) {
      // Looks for the parenthesis that closes the first one and tests the token after it. For (.a
      // | select(.b)) = 1 the count goes 1, 2, back to 1, and the last parenthesis meets count 1
      // with = behind it. Parentheses in strings do not count, being inside a string token.
      // Without a match the answer is no.
      int count = 0;
      for (std::size_t k = pos_; k < toks_.size(); ++k) {
        if (toks_[k].kind == TK::kLParen) {
          ++count;
        } else if (toks_[k].kind == TK::kRParen) {
          if (count == 1) return k + 1 < toks_.size() && IsAssignOp(toks_[k + 1].kind);
          --count;
        }
      }
    }
    return false;
  }

  // Reads stages joined by pipes, each either a path or select(condition). Other expressions are
  // refused, since the result has to name places to write to.
  Result<std::optional<AssignTarget>> ParseTarget() {
    if (Cur().kind != TK::kLParen) return Err("expected '('");
    ++pos_;
    AssignTarget t;
    bool has_path = false;
    while (true) {
      TargetStage stage;
      if (IsIdent("select")) {
        ++pos_;
        if (Cur().kind != TK::kLParen) return Err("expected '(' after select");
        ++pos_;
        // ParseFull does not take commas, so the condition is one pipeline and select(.a, .b)
        // fails at the comma.
        BK_TRY(stage.condition, ParseFull());
        if (Cur().kind != TK::kRParen) return Err("expected ')' after select condition");
        ++pos_;
      } else {
        BK_TRY(Path p, ParsePath());
        stage.path = std::move(p);
        has_path = true;
      }
      t.stages.push_back(std::move(stage));
      if (Cur().kind != TK::kPipe) break;
      ++pos_;
    }
    if (Cur().kind != TK::kRParen) return Err("expected ')' after assignment path");
    ++pos_;
    // Conditions alone, as in (select(.a)) = 1, say when to assign but not where.
    if (!has_path) return Err("conditional assignment must select a path");
    return std::optional<AssignTarget>(std::move(t));
  }

  // .a[0].b gives field a, index 0, field b; .a[] ends in an iterate segment. A bare dot gives an
  // empty path, meaning the input itself.
  Result<Path> ParsePath() {
    if (Cur().kind != TK::kDot) return Err("expected path starting with '.'");
    ++pos_;
    Path p;
    // Returns false without moving the cursor when no name stands there, and leaves it to the
    // caller whether that is an error.
    auto field = [&]() -> Result<bool> {
      if (Cur().kind == TK::kIdent) {
        p.segments.push_back(PathSegment{PathSegment::kField, Cur().text, 0});
        ++pos_;
        return true;
      }
      if (Cur().kind == TK::kString) {
        BK_TRY(std::string key, DecodeAt(Cur()));
        p.segments.push_back(PathSegment{PathSegment::kField, std::move(key), 0});
        ++pos_;
        return true;
      }
      return false;
    };
    // The first name is optional, which lets both . and .[0] through; after any later dot a name
    // is required.
    BK_TRY(bool ignored, field());
    (void)ignored;
    while (true) {
      if (Cur().kind == TK::kDot) {
        ++pos_;
        BK_TRY(bool ok, field());
        if (!ok) return Err("expected field name after '.'");
        continue;
      }
      if (Cur().kind != TK::kLBracket) break;
      ++pos_;
      if (Cur().kind == TK::kRBracket) {
        ++pos_;
        p.segments.push_back(PathSegment{PathSegment::kIterate, "", 0});
        continue;
      }
      bool negative = false;
      // .[a] and .["a"] give the same segment as .a.
      if (Cur().kind == TK::kIdent || Cur().kind == TK::kString) {
        BK_TRY(bool ok, field());
        (void)ok;
      } else {
        if (Cur().kind == TK::kMinus) {
          ++pos_;
          if (Cur().kind != TK::kNumber) return Err("expected array index after '-'");
          negative = true;
        }
        if (Cur().kind != TK::kNumber) return Err("expected field name or array index");
        // The sign joins the digits before conversion, so the lowest int64 value also fits.
        std::string t = (negative ? "-" : "") + Cur().text;
        int64_t idx = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), idx, 10);
        // The lexer also tags 1.5 and 0x1 as numbers. Conversion stops at the dot or the x, short
        // of the end, and they are refused; ec covers values beyond int64.
        if (ec != std::errc() || ptr != t.data() + t.size()) {
          return Err(fmt::format("invalid array index {}", text::Quote(t)));
        }
        ++pos_;
        p.segments.push_back(PathSegment{PathSegment::kIndex, "", idx});
      }
      if (Cur().kind != TK::kRBracket) return Err("expected ']' after path index");
      ++pos_;
    }
    return p;
  }

  Result<std::string> DecodeAt(const OverrideToken& t) const {
    auto r = DecodeOverrideString(t.text, t.pos + 1);
    if (!r) return ErrAt(t.pos, r.error().Message());
    return r;
  }

  // Rule 5: an update expression when a path and an assignment operator
  // start here, else an alternative expression.
  Result<ExprPtr> ParseAssignValue() {
    // Needed because chained assignments recurse through here without passing ParsePrimary.
    DepthGuard g(this);
    BK_CHECK(CheckDepth());
    // Makes chains group to the right: in .a = .b = 1 the value of .a is an update of .b.
    BK_TRY(std::optional<ExprPtr> upd, TryUpdate());
    if (upd) return *upd;
    // Starts below or and and, so a pipe, comma, or, or and ends the value. To assign .b or .c,
    // the value has to be put in parentheses.
    return ParseAlt();
  }

  // Has three outcomes: an update expression, an empty optional with the cursor back where it was,
  // or an error once the operator has been seen and the value is bad.
  Result<std::optional<ExprPtr>> TryUpdate() {
    if (Cur().kind != TK::kDot) return std::optional<ExprPtr>();
    const std::size_t save = pos_;
    const std::size_t start = Cur().pos;
    auto p = ParsePath();
    // A broken path is not reported here, because the caller parses the same tokens again as an
    // ordinary expression and reports it then.
    if (!p || !IsAssignOp(Cur().kind)) {
      pos_ = save;
      return std::optional<ExprPtr>();
    }
    auto e = std::make_shared<UpdateExpr>();
    e->path = std::move(*p);
    e->op = Cur().kind;
    ++pos_;
    BK_TRY(e->value, ParseAssignValue());
    // Has to come before Checked, which reads it.
    e->depth = e->value->depth + 1;
    BK_TRY(ExprPtr out, Checked(std::move(e), start));
    return std::optional<ExprPtr>(std::move(out));
  }

  // Rule 6: stages joined by "|".
  Result<ExprPtr> ParseFull() {
    DepthGuard g(this);
    BK_CHECK(CheckDepth());
    const std::size_t start = Cur().pos;
    std::vector<ExprPtr> stages;
    while (true) {
      BK_TRY(std::optional<ExprPtr> upd, TryUpdate());
      if (upd) {
        stages.push_back(std::move(*upd));
      } else {
        BK_TRY(ExprPtr e, ParseOr());
        stages.push_back(std::move(e));
      }
      if (Cur().kind != TK::kPipe) break;
      ++pos_;
    }
    // A single stage is returned as it is, so plain values gain no extra level towards the depth
    // limit.
    if (stages.size() == 1) return stages[0];
    auto e = std::make_shared<PipelineExpr>(std::move(stages));
    return Checked(std::move(e), start);
  }

  // The comma binds more loosely than the pipe: .a | .b, .c is the union of .a | .b and .c.
  // Arguments, array items and map values call ParseFull instead, so there a comma separates
  // items.
  Result<ExprPtr> ParseUnion() {
    const std::size_t start = Cur().pos;
    std::vector<ExprPtr> values;
    while (true) {
      BK_TRY(ExprPtr e, ParseFull());
      values.push_back(std::move(e));
      if (Cur().kind != TK::kComma) break;
      ++pos_;
    }
    if (values.size() == 1) return values[0];
    auto e = std::make_shared<UnionExpr>(std::move(values));
    return Checked(std::move(e), start);
  }

  Result<ExprPtr> Binary(std::string op, ExprPtr l, ExprPtr r, std::size_t pos) const {
    auto e = std::make_shared<BinaryExpr>(std::move(op), std::move(l), std::move(r));
    return Checked(std::move(e), pos);
  }

  // Start of the precedence ladder, loosest first: or, and, //, comparisons, + and -, then *, /
  // and %. Each level reads its operands from the next tighter one.
  Result<ExprPtr> ParseOr() {
    BK_TRY(ExprPtr l, ParseAnd());
    while (IsIdent("or")) {
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseAnd());
      // l moves into the new node and the node becomes the next left operand, which makes every
      // level group to the left: 10 - 4 - 3 is (10 - 4) - 3, or 3.
      BK_TRY(l, Binary("or", std::move(l), std::move(r), at));
    }
    return l;
  }
  Result<ExprPtr> ParseAnd() {
    BK_TRY(ExprPtr l, ParseAlt());
    while (IsIdent("and")) {
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseAlt());
      BK_TRY(l, Binary("and", std::move(l), std::move(r), at));
    }
    return l;
  }
  Result<ExprPtr> ParseAlt() {
    BK_TRY(ExprPtr l, ParseCompare());
    while (Cur().kind == TK::kAlt) {
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseCompare());
      BK_TRY(l, Binary("//", std::move(l), std::move(r), at));
    }
    return l;
  }
  Result<ExprPtr> ParseCompare() {
    BK_TRY(ExprPtr l, ParseAdditive());
    // The comparisons share one level and may be chained, so 1 < 2 == true compares the result of
    // 1 < 2 with true. The range test depends on their order in the enum.
    while (Cur().kind >= TK::kEq && Cur().kind <= TK::kGe) {
      // Taken before the cursor moves on, as Cur() then returns the next token.
      const std::string op = Cur().text;
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseAdditive());
      BK_TRY(l, Binary(op, std::move(l), std::move(r), at));
    }
    return l;
  }
  Result<ExprPtr> ParseAdditive() {
    BK_TRY(ExprPtr l, ParseMultiplicative());
    while (Cur().kind == TK::kPlus || Cur().kind == TK::kMinus) {
      const std::string op = Cur().text;
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseMultiplicative());
      BK_TRY(l, Binary(op, std::move(l), std::move(r), at));
    }
    return l;
  }
  Result<ExprPtr> ParseMultiplicative() {
    BK_TRY(ExprPtr l, ParseUnary());
    // Also a range over the enum, so the kinds between kStar and kPercent must all be operators of
    // this level.
    while (Cur().kind >= TK::kStar && Cur().kind <= TK::kPercent) {
      const std::string op = Cur().text;
      const std::size_t at = Cur().pos;
      ++pos_;
      BK_TRY(ExprPtr r, ParseUnary());
      BK_TRY(l, Binary(op, std::move(l), std::move(r), at));
    }
    return l;
  }
  // The minus becomes part of the literal. There is no negation node, so -.a is an error and has
  // to be written 0 - .a.
  Result<ExprPtr> ParseUnary() {
    if (Cur().kind == TK::kMinus) {
      ++pos_;
      if (Cur().kind != TK::kNumber) return Err("unary '-' is only supported for number literals");
      return ParseNumber(true);
    }
    return ParsePrimary();
  }

  // Chooses by spelling: hex and plain digits become int64, while a dot or an exponent makes a
  // double. An integer too large for int64 is an error and does not turn into a double.
  Result<ExprPtr> ParseNumber(bool negative) {
    const OverrideToken& t = Cur();
    const std::string text = (negative ? "-" : "") + t.text;
    auto bad = [&] { return Err(fmt::format("invalid number {}", text::Quote(text))); };
    OverrideValue v;
    if (t.text.size() >= 2 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X')) {
      if (negative) return bad();
      const std::string digits = t.text.substr(2);
      int64_t x = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x, 16);
      // Refuses 0x without digits and values above 0x7FFFFFFFFFFFFFFF; 0x1F gives 31.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return bad();
      v = OverrideValue(x);
    } else if (t.text.find_first_of(".eE") == std::string::npos) {
      int64_t x = 0;
      // Converts text, sign included, so the lowest int64 value is accepted. Leading zeros have no
      // meaning: 010 is ten.
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), x, 10);
      if (ec != std::errc() || ptr != text.data() + text.size()) return bad();
      v = OverrideValue(x);
    } else {
      const std::size_t e = text.find_first_of("eE");
      if (e != std::string::npos) {
        std::size_t k = e + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        // An exponent needs at least one digit, so 1e and 1e+ are refused.
        if (k >= text.size()) return bad();
      }
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size()) return bad();
      // strtod returns an infinite value on overflow, so 1e999 is an error and no infinity gets
      // into the tree.
      if (std::abs(d) == HUGE_VAL) return bad();
      v = OverrideValue(d);
    }
    // Moves on only after success, so that the errors above point at the number itself.
    ++pos_;
    return ExprPtr(std::make_shared<LiteralExpr>(std::move(v)));
  }

  Result<ExprPtr> ParsePrimary() {
    // Catches what the tree check cannot: parentheses add no node, so a long run of them leaves
    // the tree flat while the parser recurses on each one.
    DepthGuard g(this);
    BK_CHECK(CheckDepth());
    // The reference stays valid when the cursor moves, since the token list does not change during
    // parsing.
    const OverrideToken& t = Cur();
    switch (t.kind) {
      case TK::kDot: {
        const std::size_t at = t.pos;
        BK_TRY(Path p, ParsePath());
        (void)at;
        return ExprPtr(std::make_shared<PathExpr>(std::move(p)));
      }
      case TK::kIdent: {
        if (t.text == "null" || t.text == "~") {
          ++pos_;
          return ExprPtr(std::make_shared<LiteralExpr>(OverrideValue()));
        }
        if (t.text == "true" || t.text == "false") {
          ++pos_;
          return ExprPtr(std::make_shared<LiteralExpr>(OverrideValue(t.text == "true")));
        }
        const std::string name = t.text;
        const std::size_t at = t.pos;
        ++pos_;
        std::vector<ExprPtr> args;
        // Parentheses are optional: a bare name and a name followed by () both give a call without
        // arguments.
        if (Cur().kind == TK::kLParen) {
          ++pos_;
          if (Cur().kind == TK::kRParen) {
            ++pos_;
          } else {
            while (true) {
              BK_TRY(ExprPtr a, ParseFull());
              args.push_back(std::move(a));
              // Comma and semicolon both separate arguments and may be mixed.
              if (Cur().kind != TK::kComma && Cur().kind != TK::kSemicolon) break;
              ++pos_;
            }
            if (Cur().kind != TK::kRParen) return Err("expected ')' after function arguments");
            ++pos_;
          }
        }
        // Checked after the arguments, so a syntax error inside them is reported first. The number
        // of arguments is not checked here.
        if (!IsKnownFunction(name)) return ErrAt(at, fmt::format("unknown function {}", text::Quote(name)));
        auto e = std::make_shared<FunctionExpr>(name, std::move(args), IsStreamFunction(name));
        return Checked(std::move(e), at);
      }
      case TK::kString: return ParseString();
      case TK::kNumber: return ParseNumber(false);
      case TK::kLParen: {
        ++pos_;
        // The full union rule applies inside parentheses, so [(.a, .b), .c] has two item
        // expressions, the first of them a union.
        BK_TRY(ExprPtr e, ParseUnion());
        if (Cur().kind != TK::kRParen) return Err("expected ')'");
        ++pos_;
        return e;
      }
      case TK::kLBracket: {
        const std::size_t at = t.pos;
        ++pos_;
        std::vector<ExprPtr> values;
        if (Cur().kind == TK::kRBracket) {
          ++pos_;
        } else {
          while (true) {
            BK_TRY(ExprPtr e, ParseFull());
            values.push_back(std::move(e));
            if (Cur().kind != TK::kComma) break;
            ++pos_;
          }
          if (Cur().kind != TK::kRBracket) return Err("expected ']' after array");
          ++pos_;
        }
        return Checked(std::make_shared<ArrayExpr>(std::move(values)), at);
      }
      case TK::kLBrace: {
        const std::size_t at = t.pos;
        ++pos_;
        std::vector<MapEntryExpr> entries;
        if (Cur().kind == TK::kRBrace) {
          ++pos_;
        } else {
          while (true) {
            if (Cur().kind != TK::kString) return Err("expected quoted map key");
            // Keys are only decoded, never interpolated: \( in a key stays as those two
            // characters.
            BK_TRY(std::string key, DecodeAt(Cur()));
            ++pos_;
            if (Cur().kind != TK::kColon) return Err("expected ':' after map key");
            ++pos_;
            BK_TRY(ExprPtr v, ParseFull());
            entries.push_back(MapEntryExpr{std::move(key), std::move(v)});
            if (Cur().kind != TK::kComma) break;
            ++pos_;
          }
          if (Cur().kind != TK::kRBrace) return Err("expected '}' after map");
          ++pos_;
        }
        return Checked(std::make_shared<MapExpr>(std::move(entries)), at);
      }
      default: return Err("expected value");
    }
  }

  // Splits the raw text at each \( ... ) into alternating parts that begin and end with a literal,
  // which may be empty: "a\(.b)c" gives a, the path .b, and c.
  Result<ExprPtr> ParseString() {
    const OverrideToken t = Cur();
    ++pos_;
    const std::string& raw = t.text;
    std::vector<StringPart> parts;
    std::size_t lit_start = 0;
    std::size_t i = 0;
    bool interpolated = false;
    while (i < raw.size()) {
      if (raw[i] != '\\') {
        ++i;
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == '(') {
        // Find the interpolation's closing parenthesis.
        std::size_t j = i + 2;
        // Counts parentheses opened inside the interpolation, so that the one closing a call or a
        // group does not end it.
        int depth = 0;
        bool found = false;
        while (j < raw.size()) {
          const char c = raw[j];
          if (c == '"') {
            ++j;
            while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
            ++j;
            continue;
          }
          if (c == '\\') {
            j += 2;
            continue;
          }
          if (c == '(') ++depth;
          if (c == ')') {
            if (depth == 0) {
              found = true;
              break;
            }
            --depth;
          }
          ++j;
        }
        if (!found) return ErrAt(t.pos, "unterminated interpolation");
        // The literal is cut from the raw text first and decoded afterwards; its column is that of
        // the whole string.
        BK_TRY(std::string lit, DecodeAt(OverrideToken{TK::kString, raw.substr(lit_start, i - lit_start), t.pos}));
        parts.push_back(StringPart{std::move(lit), nullptr});
        std::string inner = raw.substr(i + 2, j - i - 2);
        // Quotes inside an interpolation are written \" because a bare one would have ended the
        // outer string. One layer is removed here, turning .a // \"x\" into .a // "x" for the
        // nested lexer.
        std::string unq;
        unq.reserve(inner.size());
        for (std::size_t k = 0; k < inner.size(); ++k) {
          if (inner[k] == '\\' && k + 1 < inner.size() && inner[k + 1] == '"') {
            unq.push_back('"');
            ++k;
          } else {
            unq.push_back(inner[k]);
          }
        }
        auto e = ParseInner(unq);
        // The nested message counts its columns from the start of the interpolation; the prefix
        // gives the column of the string.
        if (!e) return ErrAt(t.pos, "invalid interpolation: " + e.error().Message());
        parts.push_back(StringPart{"", std::move(*e)});
        interpolated = true;
        i = j + 1;
        lit_start = i;
        continue;
      }
      // Skips the escaped character as well, so in \\( the second backslash cannot start an
      // interpolation.
      i += 2;
    }
    BK_TRY(std::string tail, DecodeAt(OverrideToken{TK::kString, raw.substr(std::min(lit_start, raw.size())), t.pos}));
    // Without interpolation the string is a plain literal and needs no joining when evaluated.
    if (!interpolated) return ExprPtr(std::make_shared<LiteralExpr>(OverrideValue(std::move(tail))));
    parts.push_back(StringPart{std::move(tail), nullptr});
    return Checked(std::make_shared<StringExpr>(std::move(parts)), t.pos);
  }

  // The nested parser starts one level deeper than this one, so strings nested in interpolations
  // count towards the same limit. Empty text fails, as a value is required.
  Result<ExprPtr> ParseInner(const std::string& text) const {
    if (depth_ > kMaxOverrideDepth) return Fail("expression nested too deeply");
    BK_TRY(auto toks, LexOverrideExpr(text));
    Parser inner(std::move(toks), depth_ + 1);
    return inner.ParseWholeValue();
  }

  // Ends with kEnd. The cursor may only advance past a token whose kind has been tested, which
  // keeps it from running beyond that last one.
  std::vector<OverrideToken> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<OverrideExpr> NewOverrideExpr(std::string_view text) {
  BK_TRY(auto toks, LexOverrideExpr(text));
  Parser p(std::move(toks), 0);
  BK_TRY(auto statements, p.Parse());
  OverrideExpr e;
  // Keeps the text exactly as given, comments and spacing included.
  e.source_ = std::string(text);
  e.statements_ = std::move(statements);
  return e;
}

Status OverrideExpr::UnmarshalText(std::string_view text) {
  // Parses into a separate object first, so a failure leaves the current expression as it was.
  BK_TRY(OverrideExpr e, NewOverrideExpr(text));
  *this = std::move(e);
  return Ok();
}

Status OverrideExpr::Run(OverrideValue& mapping) const {
  // Each statement sees the changes of those before it. The first failure stops the run, and
  // changes already made to the mapping are not rolled back here.
  for (const auto& st : statements_) BK_CHECK(st->Apply(mapping));
  return Ok();
}

}  // namespace bk::provider
