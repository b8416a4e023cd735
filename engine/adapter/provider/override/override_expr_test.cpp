/*
 * Runs override expressions and whole override sections against small YAML mappings and compares
 * the resulting mapping or the error text. Most cases are table rows: RunTable hands each to
 * RunExpr, which compiles the text, runs it on a freshly parsed mapping and folds a failure of
 * either step into one Outcome. The depth and text-form tests use NewOverrideExpr directly, and
 * the schema tests go through DecodeOverrideSchema and Apply. No mapping is shared between cases,
 * so rows can be added or reordered freely.
 */
#include "engine/adapter/provider/override/override_expr.h"
#include "engine/adapter/provider/override/override_schema.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::provider {
namespace {

// Bad YAML is recorded as a test failure and replaced by an empty value, so the helper never
// unwraps a failed result.
OverrideValue Y(const std::string& text) {
  auto v = structure::FromYaml(YAML::Load(text));
  EXPECT_TRUE(v.has_value());
  return v ? *v : OverrideValue();
}

// Compiles and runs expr against the mapping in; the mapping's YAML or the error text.
struct Outcome {
  bool ok = false;
  // Filled only on success; RunExpr leaves it empty on failure.
  OverrideValue value;
  std::string error;
};

Outcome RunExpr(const std::string& expr, const std::string& in) {
  auto e = NewOverrideExpr(expr);
  // Compile errors and run errors end up in the same field, so a table row can expect either
  // without saying which step fails.
  if (!e) return {false, {}, e.error().Message()};
  OverrideValue m = Y(in);
  // A mapping changed halfway is discarded here.
  // FailingExpressionNamesItsIndexAndKeepsEarlierChanges is the test that looks at what a failed
  // run leaves behind.
  if (Status st = e->Run(m); !st) return {false, {}, st.error().Message()};
  return {true, m, ""};
}

// One table row. A success row gives the whole expected mapping, not just the changed key; a
// failure row gives nullptr and the error.
struct Case {
  const char* expr;
  const char* in;
  const char* out;  // YAML of the expected mapping, or nullptr when err is given
  // Compared with the full message, so a failure row that omits it would expect an empty error.
  const char* err = "";
};

void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the expression to any failure below, since all rows share the same source lines.
    SCOPED_TRACE(c.expr);
    Outcome got = RunExpr(c.expr, c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.ok) << OverrideYamlText(got.value);
      EXPECT_EQ(got.error, c.err);
      continue;
    }
    // ASSERT returns from RunTable, so the rows after an unexpected error are not run. Mismatches
    // reported through EXPECT let the table continue.
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(OverrideEqual(got.value, Y(c.out))) << "got:\n" << OverrideYamlText(got.value);
  }
}

// Pins the wording and the column of compile errors. Columns count from 1 and point at the token
// that can't be used, or one past the end if the text stops early: ".a = 1 |" has eight characters
// and reports column 9.
TEST(OverrideExprTest, SyntaxErrors) {
  // In the last row the inner column counts from the start of the interpolated text, not of the
  // whole expression: ".b +" has four characters, so its missing operand is at column 5, while the
  // outer column 6 is the string's opening quote.
  RunTable({
      {"   ", "{}", nullptr, "expression is empty"},
      {"# only a comment", "{}", nullptr, "expression is empty"},
      {".a = 1 |", "{}", nullptr, "column 9: expected expression after pipe"},
      {".a = 1 )", "{}", nullptr, "column 8: unexpected \")\""},
      {".a = !1", "{}", nullptr, "unexpected '!' at column 6"},
      {".a = @", "{}", nullptr, "unexpected '@' at column 6"},
      {".a = \"abc", "{}", nullptr, "unterminated string at column 6"},
      {"del .a", "{}", nullptr, "column 5: expected '(' after del"},
      {"del(.a", "{}", nullptr, "column 7: expected ')' after del arguments"},
      {"del(.)", "{}", nullptr, "column 7: del(.) cannot be represented by a mapping override"},
      {"(select(.a)) = 1", "{}", nullptr, "column 14: conditional assignment must select a path"},
      {"(select .a) = 1", "{}", nullptr, "column 9: expected '(' after select"},
      {".a[1.5] = 1", "{}", nullptr, "column 4: invalid array index \"1.5\""},
      {".a[0x1] = 1", "{}", nullptr, "column 4: invalid array index \"0x1\""},
      {".a[-x] = 1", "{}", nullptr, "column 5: expected array index after '-'"},
      {".a[=] = 1", "{}", nullptr, "column 4: expected field name or array index"},
      {".a[0 = 1", "{}", nullptr, "column 6: expected ']' after path index"},
      {".a. = 1", "{}", nullptr, "column 5: expected field name after '.'"},
      {".a = -.b", "{}", nullptr, "column 7: unary '-' is only supported for number literals"},
      {".a = 1e", "{}", nullptr, "column 6: invalid number \"1e\""},
      {".a = 0x", "{}", nullptr, "column 6: invalid number \"0x\""},
      {".a = -0x10", "{}", nullptr, "column 7: invalid number \"-0x10\""},
      {".a = 99999999999999999999", "{}", nullptr, "column 6: invalid number \"99999999999999999999\""},
      {".a = (1", "{}", nullptr, "column 8: expected ')'"},
      {".a = length(1", "{}", nullptr, "column 14: expected ')' after function arguments"},
      {".a = nosuch(1)", "{}", nullptr, "column 6: unknown function \"nosuch\""},
      {". | del(.a)", "{}", nullptr, "column 5: unknown function \"del\""},
      {".a = [1, 2", "{}", nullptr, "column 11: expected ']' after array"},
      {".a = {b: 1}", "{}", nullptr, "column 7: expected quoted map key"},
      {".a = {\"b\" 1}", "{}", nullptr, "column 11: expected ':' after map key"},
      {".a = {\"b\": 1", "{}", nullptr, "column 13: expected '}' after map"},
      {".a = )", "{}", nullptr, "column 6: expected value"},
      {".a = \"x\\(.b\"", "{}", nullptr, "column 6: unterminated interpolation"},
      {".a = \"x\\(.b +)\"", "{}", nullptr, "column 6: invalid interpolation: column 5: expected value"},
  });
}

// An unparenthesised pipe ends a statement. ".a = .b | .c" therefore sets a and then filters the
// mapping down to .c, giving {k: 2}, while ".a = (.b | .c)" reads c inside b and stores 3.
TEST(OverrideExprTest, PathsAssignmentsAndUpdates) {
  // Some rows pin rules that are easy to break in the parser. A comment runs to the end of the
  // text, not of the line, so ".b = 2" after it has no effect. Operators of equal rank go left to
  // right: 7 % 3 * 2 + 1 is 1 * 2 + 1 = 3. Comparison binds tighter than ==, so 1 < 2 == true is
  // true.
  RunTable({
      {".a = 1", "{}", "{a: 1}"},
      {".a.b.c = \"x\"", "{}", "{a: {b: {c: x}}}"},
      {".l[3] = 1", "{l: [0]}", "{l: [0, null, null, 1]}"},
      {".l[-1] = 9", "{l: [1, 2]}", "{l: [1, 9]}"},
      {".l[-3] = 9", "{l: [1, 2]}", nullptr, "update .l[-3]: array index -3 is out of range"},
      {".s.x = 1", "{s: text}", "{s: text}"},
      {".skip-cert-verify = true", "{}", "{skip-cert-verify: true}"},
      {".[\"a b\"] = 1", "{}", "{a b: 1}"},
      {".port |= . + 1", "{port: 80}", "{port: 81}"},
      {".port += 1 | .name = \"n\"", "{port: 80}", "{port: 81, name: n}"},
      {".tags -= [\"b\"]", "{tags: [a, b, c]}", "{tags: [a, c]}"},
      {".opts *= {\"x\": {\"y\": 2}}", "{opts: {x: {z: 1}}}", "{opts: {x: {z: 1, y: 2}}}"},
      {".a = .b | .c", "{b: 1, c: {k: 2}}", "{k: 2}"},
      {".a = (.b | .c)", "{b: {c: 3}}", "{a: 3, b: {c: 3}}"},
      {".a = .missing", "{x: 1}", "{x: 1, a: null}"},
      {".a |= empty_nothing", "{}", nullptr, "column 7: unknown function \"empty_nothing\""},
      {".a |= select(false)", "{a: 1}", "{a: 1}"},
      {".a = select(false)", "{a: 1}", "{a: 1}"},
      {".copy = .x.y = 5", "{x: {y: 1}}", "{x: {y: 1}, copy: {x: {y: 5}}}"},
      {".l[] |= . * 2", "{l: [1, 2, 3]}", "{l: [2, 4, 6]}"},
      {"(.l[] | select(. > 1)) |= . * 10", "{l: [1, 2, 3]}", "{l: [1, 20, 30]}"},
      {"(select(.type == \"ss\") | .udp) = true", "{type: vmess}", "{type: vmess}"},
      {"(select(.type == \"ss\") | .udp) = true", "{type: ss}", "{type: ss, udp: true}"},
      {"(.l[]) += [0]", "{l: [[1], [2]]}", "{l: [[1, 0], [2, 0]]}"},
      {". = {\"only\": 1}", "{a: 1}", "{only: 1}"},
      {". = 1", "{a: 1}", nullptr, "root expression must produce a mapping, got !!int"},
      {"del(.a, .b.c)", "{a: 1, b: {c: 2, d: 3}, e: 4}", "{b: {d: 3}, e: 4}"},
      {"del(.a, .a.b)", "{a: {b: 1}}", "{}"},
      {"del(.l[0], .l[2])", "{l: [1, 2, 3]}", "{l: [2]}"},
      {"del(.l[].x)", "{l: [{x: 1, y: 2}, {x: 3}]}", "{l: [{y: 2}, {}]}"},
      {".a = 1 # comment\n.b = 2", "{}", "{a: 1}"},
      {".n = 0x1E", "{}", "{n: 30}"},
      {".n = 1.5e3", "{}", "{n: 1500.0}"},
      {".n = 1 - -1", "{}", "{n: 2}"},
      {".n = 7 % 3 * 2 + 1", "{}", "{n: 3}"},
      {".x = 1 < 2 == true", "{}", "{x: true}"},
  });
}

// A filter must end with exactly one mapping, so no result, two results and a null each have their
// own error. Inside [...] any number of results is fine, including none.
TEST(OverrideExprTest, FiltersStreamsAndInterpolation) {
  RunTable({
      {".", "{a: 1}", "{a: 1}"},
      {".b", "{a: 1}", nullptr, "filter expression must produce a mapping, got !!null"},
      {".a[]", "{a: []}", nullptr, "filter expression produced no result; a mapping is required"},
      {".a, .b", "{a: {}, b: {}}", nullptr, "expression produced 2 results; collect them with [...]"},
      {".r = [.a, .b]", "{a: 1, b: 2}", "{a: 1, b: 2, r: [1, 2]}"},
      {".r = [.m[]]", "{m: {z: 1, a: 2}}", "{m: {z: 1, a: 2}, r: [2, 1]}"},
      {".r = [.x[]]", "{}", "{r: []}"},
      {".r = [.l[5], .l[-1]]", "{l: [1, 2]}", "{l: [1, 2], r: [null, 2]}"},
      {".r = [.s.f]", "{s: t}", "{s: t, r: [null]}"},
      {".r = [(.a, .b) | . + 1]", "{a: 1, b: 10}", "{a: 1, b: 10, r: [2, 11]}"},
      {".r = [(.l[] | (. + 1, . * 10))]", "{l: [1, 2]}", "{l: [1, 2], r: [2, 3, 10, 20]}"},
      {".r = [.l[] // \"d\"]", "{l: [null, 1]}", "{l: [null, 1], r: [d, 1]}"},
      {".r = (false and (1 < \"a\"))", "{}", "{r: false}"},
      {".r = (true or (1 < \"a\"))", "{}", "{r: true}"},
      {".r = (true and (1 < \"a\"))", "{}", nullptr, "cannot compare number and !!str"},
      {".r = {\"k\": (1, 2)}", "{}", "{r: {k: 2}}"},
      {".r = {\"k\": .none[]}", "{}", "{r: {}}"},
      {".r = \"n=\\(.n) b=\\(.b) z=\\(.z) m=\\(.m) x=\\(.x)\"", "{n: 1.5, b: true, z: null, m: {k: v}}",
       "{n: 1.5, b: true, z: null, m: {k: v}, r: \"n=1.5 b=true z=null m=k: v x=null\"}"},
      {".r = (.m | tostring)", "{m: {b: [1, x], a: {c: null}}}",
       "{m: {b: [1, x], a: {c: null}}, r: \"a:\\n  c: null\\nb:\\n  - 1\\n  - x\"}"},
      {".r = \"\\(.a)\"", "{a: 3}", "{a: 3, r: \"3\"}"},
      {".r = \"a\\d\\\\\"", "{}", "{r: \"a\\\\d\\\\\"}"},
      {".r = \"\\(\\\"x\\\" + \\\"y\\\")\"", "{}", "{r: xy}"},
      {".name = \"[\\(.type)] \\(.name)\"", "{type: ss, name: hk}", "{type: ss, name: \"[ss] hk\"}"},
  });
}

// Covers the argument checks, the kinds each function accepts and its results on empty or null
// input. Arguments may be separated by commas or semicolons; both forms appear in the test() rows.
TEST(OverrideExprTest, Functions) {
  // Several results are not obvious. sub replaces every match, empty ones too, so "x*" on abc
  // gives -a-b-c-, and $$ stands for one dollar sign. sort puts null first, then booleans, numbers
  // and strings. unique treats 1 and "1" as equal and keeps the first. length counts the bytes of
  // a string, so "é" is 2, and the characters of a printed number, so 100 is 3. map over a mapping
  // returns a list in key order.
  RunTable({
      {".r = (.m | has(\"a\"))", "{m: {a: null}}", "{m: {a: null}, r: true}"},
      {".r = (.m | has(.nokey))", "{m: {}}", nullptr, "has argument 1 must be a string"},
      {".r = (.l | has(-1))", "{l: [1]}", "{l: [1], r: true}"},
      {".r = (.l | has(1))", "{l: [1]}", "{l: [1], r: false}"},
      {".r = (.l | all)", "{l: []}", "{l: [], r: true}"},
      {".r = (.l | any)", "{l: []}", "{l: [], r: false}"},
      {".r = (.s | all)", "{s: x}", nullptr, "all only supports arrays, got !!str"},
      {".r = (.n | not(1))", "{}", nullptr, "not expects [0] arguments, got 1"},
      {".r = (.n | test(\"a\", \"b\", \"c\"))", "{}", nullptr, "test expects [1 2] arguments, got 3"},
      {".r = (.n | test(\"^h\"; \"gg\"))", "{n: hk}", "{n: hk, r: true}"},
      {".r = (.n | test(\"^h\"; \"i\"))", "{n: hk}", nullptr, "unsupported test options \"i\""},
      {".r = (.n | test(\"^h\"))", "{n: 1}", nullptr, "test requires string input"},
      {".r = (.n | test(\"(\"))", "{n: x}", nullptr,
       "invalid regular expression: error parsing regexp: missing closing parenthesis at offset 1: `(`"},
      {".name |= sub(\"o\"; \"0\")", "{name: foo}", "{name: f00}"},
      {".name |= sub(\"(?<c>[a-z]+)-(\\\\d+)\"; \"${c}_$2$$\")", "{name: hk-01}", "{name: hk_01$}"},
      {".name |= sub(\"x*\"; \"-\")", "{name: abc}", "{name: -a-b-c-}"},
      {".r = (.l | type)", "{l: []}", "{l: [], r: \"!!seq\"}"},
      {".r = (.l | join(\",\"))", "{l: [a, null, 1, {k: v}]}", "{l: [a, null, 1, {k: v}], r: \"a,,1,\"}"},
      {".r = (.s | join(\",\"))", "{s: x}", nullptr, "join requires array input"},
      {".r = (.m | keys)", "{m: {b: 1, a: 2}}", "{m: {b: 1, a: 2}, r: [a, b]}"},
      {".r = (.n | keys)", "{n: 1}", nullptr, "keys cannot be used with !!int"},
      {".r = (.l | sort)", "{l: [b, 3, null, true, a]}", "{l: [b, 3, null, true, a], r: [null, true, 3, a, b]}"},
      {".r = (.l | sort)", "{l: [2, {k: 1}, 1]}", "{l: [2, {k: 1}, 1], r: [1, 2, {k: 1}]}"},
      {".r = (.l | sort)", "{l: [{a: 1}, {b: 1}]}", nullptr, "sort only supports scalar array values in override-expr"},
      {".r = (.s | split(\",\"))", "{s: \"a,b\"}", "{s: \"a,b\", r: [a, b]}"},
      {".r = (.s | split(\",\"))", "{s: \"\"}", "{s: \"\", r: [\"\"]}"},
      {".r = [.none | split(\",\")]", "{}", "{r: []}"},
      {".r = (.n | split(\",\"))", "{n: 1}", nullptr, "split requires string input"},
      {".r = (.l | unique)", "{l: [1, \"1\", 2, 1]}", "{l: [1, \"1\", 2, 1], r: [1, 2]}"},
      {".r = [(.s, .n, .b, .z) | length]", "{s: \"é\", n: 100, b: true}", "{s: \"é\", n: 100, b: true, r: [2, 3, 4, 0]}"},
      {".r = (.l | flatten)", "{l: [1, [2, [3]]]}", "{l: [1, [2, [3]]], r: [1, 2, 3]}"},
      {".r = (.l | flatten(0))", "{l: [[1]]}", "{l: [[1]], r: [[1]]}"},
      {".r = (.l | flatten(1.0))", "{l: []}", nullptr, "flatten depth must be a non-negative integer"},
      {".r = (.l | reverse)", "{l: [1, 2]}", "{l: [1, 2], r: [2, 1]}"},
      {".r = [(.a, .b, .c, .d) | tonumber]", "{a: \"0x1f\", b: \"0o17\", c: \"1.5e2\", d: \"-7\"}",
       "{a: \"0x1f\", b: \"0o17\", c: \"1.5e2\", d: \"-7\", r: [31, 15, 150.0, -7]}"},
      {".r = (.a | tonumber)", "{a: \"0b1\"}", nullptr, "cannot convert \"0b1\" to number"},
      {".r = (.a | tonumber)", "{a: \" 1\"}", nullptr, "cannot convert \" 1\" to number"},
      {".r = (.a | tonumber)", "{a: []}", nullptr, "tonumber requires string or number input"},
      {".r = [(.a, .b, .c) | tostring]", "{a: 1, b: null, c: true}", "{a: 1, b: null, c: true, r: [\"1\", \"null\", \"true\"]}"},
      {".r = (.l | contains([\"oo\"]))", "{l: [foo, bar]}", "{l: [foo, bar], r: true}"},
      {".r = (.l | contains(\"oo\"))", "{l: [foo]}", nullptr, "!!str cannot check contained in !!seq"},
      {".r = (.z | contains(1))", "{}", "{r: false}"},
      {".r = (.n | contains([1]))", "{n: 1}", nullptr, "!!seq cannot check contained in !!int"},
      {".r = (.m | contains({\"a\": 1}))", "{m: {a: 1, b: 2}}", "{m: {a: 1, b: 2}, r: true}"},
      {".r = [(.s | upcase), (.s | downcase), (.t | trim)]", "{s: \"Straße É\", t: \"\\u3000 x \\t\"}",
       "{s: \"Straße É\", t: \"\\u3000 x \\t\", r: [\"STRAßE É\", \"straße é\", x]}"},
      {".r = (.n | upcase)", "{n: 1}", nullptr, "upcase requires string input"},
      {".r = (.m | map(. + 1))", "{m: {b: 1, a: 10}}", "{m: {b: 1, a: 10}, r: [11, 2]}"},
      {".r = (.s | map(.))", "{s: x}", nullptr, "map: expected array or mapping, got !!str"},
      {".r = (.l | filter(. > 1))", "{l: [1, 2, 3]}", "{l: [1, 2, 3], r: [2, 3]}"},
      {".r = [(.l | all_c(. > 0)), (.l | any_c(. > 2)), (.e | all_c(.)), (.e | any_c(.))]", "{l: [1, 2], e: []}",
       "{l: [1, 2], e: [], r: [true, false, true, false]}"},
      {".r = (.l | all_c(.x[]))", "{l: [{x: []}, {x: [false]}]}", "{l: [{x: []}, {x: [false]}], r: false}"},
      {".r = (.m | map_values(. * 2))", "{m: {a: 1, b: 2}}", "{m: {a: 1, b: 2}, r: {a: 2, b: 4}}"},
      {".r = (.m | to_entries)", "{m: {b: 1, a: 2}}", "{m: {b: 1, a: 2}, r: [{key: a, value: 2}, {key: b, value: 1}]}"},
      {".r = [.z | to_entries]", "{}", "{r: []}"},
      {".r = (.m | to_entries)", "{m: {}}", "{m: {}, r: []}"},
      {".r = (.l | to_entries | from_entries)", "{l: [x]}", nullptr, "entry 0 key must be a string in override-expr"},
      {".m |= with_entries(select(.value > 1))", "{m: {a: 1, b: 2}}", "{m: {b: 2}}"},
      {".m |= with_entries({\"key\": (.key + \"_x\"), \"value\": .value})", "{m: {a: 1}}", "{m: {a_x: 1}}"},
      {".r = (.l | select((1, 2)))", "{l: 1}", nullptr, "expression produced 2 results; collect them with [...]"},
  });
}

// Each form of nesting must be refused at compile time, with an error instead of a stack overflow.
// The message is searched for rather than compared, so text around it doesn't matter.
TEST(OverrideExprTest, DepthLimits) {
  std::string deep = ".a = ";
  for (int i = 0; i < 1000; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 1000; ++i) deep += ")";
  auto e = NewOverrideExpr(deep);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().Message().find("expression nested too deeply"), std::string::npos);

  // There is no nesting in this text, but each + adds a level to the tree, so a check on brackets
  // alone would let it through.
  std::string chain = ".a = 1";
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  auto c = NewOverrideExpr(chain);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Message().find("expression nested too deeply"), std::string::npos);

  // Brackets without content, so the limit has to apply to array literals as well as to
  // parentheses.
  std::string arrays = ".a = ";
  for (int i = 0; i < 1000; ++i) arrays += "[";
  for (int i = 0; i < 1000; ++i) arrays += "]";
  auto a = NewOverrideExpr(arrays);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().Message().find("expression nested too deeply"), std::string::npos);

  // Stays below the limit of 200, showing that ordinary long sums still compile and run: 1 plus a
  // hundred ones is 101.
  std::string fine = ".a = 1";
  for (int i = 0; i < 100; ++i) fine += " + 1";
  auto ok = RunExpr(fine, "{}");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(OverrideEqual(ok.value, Y("{a: 101}")));
}

TEST(OverrideExprTest, TextFormKeepsSourceAndErrorsLeaveRecord) {
  // The extra spaces, the comment and the newline must all come back, because the text form is the
  // source as given and not a rebuilt one.
  const std::string src = ".a = 1   # keep\n";
  auto e = NewOverrideExpr(src);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->MarshalText(), src);
  EXPECT_EQ(e->String(), src);
  OverrideExpr rec = *e;
  // A failed compile must leave the earlier source in place, so decoding a bad value doesn't wipe
  // a good one.
  EXPECT_FALSE(rec.UnmarshalText(".a = ").has_value());
  EXPECT_EQ(rec.String(), src);
}

// The name shows the order of steps. "foo-12 boo-3" becomes "12_foo 3_boo" with the first pattern
// and "12_f00 3_b00" with the second, and only then gets its prefix and suffix, whose text the
// patterns don't see. Expressions run last, so tag holds the finished name.
TEST(OverrideSchemaTest, AppliesOptionsNamesAndExpressionsInOrder) {
  auto schema = DecodeOverrideSchema(Y(R"Y(
udp: false
routing-mark: 7
up: "50"
skip-cert-verify: true
dialer-proxy: relay
proxy-name:
  - {pattern: "(\\w+)-(\\d+)", target: "$2_$1"}
  - {pattern: "o", target: "0"}
additional-prefix: "[P] "
additional-suffix: " (s)"
override-expr:
  - .port += 1
  - '.tag = "\(.name)!"'
)Y"));
  ASSERT_TRUE(schema.has_value()) << schema.error().Message();
  // The mapping brings its own dialer-proxy to show that the option replaces an existing value and
  // doesn't only fill a gap.
  OverrideValue m = Y("{name: foo-12 boo-3, port: 80, dialer-proxy: own}");
  ASSERT_TRUE(schema->Apply(m).has_value());
  EXPECT_TRUE(OverrideEqual(m, Y(R"Y({name: "[P] 12_f00 3_b00 (s)", port: 81, udp: false, routing-mark: 7, up: "50",
    skip-cert-verify: true, dialer-proxy: relay, tag: "[P] 12_f00 3_b00 (s)!"})Y")))
      << OverrideYamlText(m);
  // Checks the kinds as well as the values: 7 has to arrive as an integer, and the quoted "50" has
  // to stay a string.
  EXPECT_EQ(OverrideMapGet(m.AsMap(), "routing-mark")->kind(), OverrideValue::Kind::kInt);
  EXPECT_EQ(OverrideMapGet(m.AsMap(), "up")->kind(), OverrideValue::Kind::kString);
}

// Options that are not set must not write defaults over the mapping, so udp stays true.
TEST(OverrideSchemaTest, EmptySectionChangesNothing) {
  auto schema = DecodeOverrideSchema(Y("{}"));
  ASSERT_TRUE(schema.has_value());
  OverrideValue m = Y("{name: a, udp: true}");
  ASSERT_TRUE(schema->Apply(m).has_value());
  EXPECT_TRUE(OverrideEqual(m, Y("{name: a, udp: true}")));
}

// Apply does not roll back: after the second expression fails, a: 1 from the first remains. b is
// missing because the right side is evaluated before its slot would be created. The index in the
// message counts from zero.
TEST(OverrideSchemaTest, FailingExpressionNamesItsIndexAndKeepsEarlierChanges) {
  auto schema = DecodeOverrideSchema(Y(R"(
override-expr:
  - .a = 1
  - .b = (.a < "x")
)"));
  ASSERT_TRUE(schema.has_value());
  OverrideValue m = Y("{name: n}");
  auto st = schema->Apply(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "override-expr[1] \".b = (.a < \\\"x\\\")\": cannot compare number and !!str");
  EXPECT_TRUE(OverrideEqual(m, Y("{name: n, a: 1}")));
}

// Mistakes have to show up while decoding, before any proxy is touched. The quoted '.a = ' keeps
// its trailing space, so the text has five characters and the missing value is at column 6. A
// rename rule without a target is refused too, with an error that names the key.
TEST(OverrideSchemaTest, DecodingRejectsBadExpressionsAndPatterns) {
  auto bad_expr = DecodeOverrideSchema(Y("{override-expr: ['.a = ']}"));
  ASSERT_FALSE(bad_expr.has_value());
  EXPECT_NE(bad_expr.error().Message().find("column 6: expected value"), std::string::npos) << bad_expr.error().Message();
  auto bad_pattern = DecodeOverrideSchema(Y("{proxy-name: [{pattern: '(', target: x}]}"));
  EXPECT_FALSE(bad_pattern.has_value());
  auto missing = DecodeOverrideSchema(Y("{proxy-name: [{pattern: 'a'}]}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("target"), std::string::npos) << missing.error().Message();
}

}  // namespace
}  // namespace bk::provider
