// Evaluation of override expressions and statements.
#include "engine/adapter/provider/override/override_nodes.h"

#include <functional>

namespace bk::provider::detail {
namespace {

using Kind = OverrideValue::Kind;
using TK = OverrideTokenKind;
using UpdateFn = std::function<Result<OverrideValue>(const OverrideValue& old)>;

// The tree depth is bounded when parsing; this bounds the evaluator's own
// recursion as well, whatever the tree looks like.
thread_local int g_eval_depth = 0;
// With kMaxOverrideDepth at 200 this allows 800 nested guarded calls. It is a multiple because one
// tree level can take more than one of them, as when FunctionExpr::Eval goes back through
// EvalSingle.
constexpr int kMaxEvalDepth = 4 * kMaxOverrideDepth;

// Counts one level of evaluation for as long as it lives. The destructor undoes the count on every
// way out, including the early returns inside BK_TRY, and the counter is per thread, so parallel
// runs don't add up.
struct EvalGuard {
  EvalGuard() { ++g_eval_depth; }
  ~EvalGuard() { --g_eval_depth; }
  bool TooDeep() const { return g_eval_depth > kMaxEvalDepth; }
};

// Keys that are not strings are matched by their text form, since a path segment holds its key as
// a string.
std::string KeyText(const OverrideValue& k) { return k.IsString() ? k.AsString() : k.Text(); }

// Gives the operator name that EvaluateOverrideBinary expects. MakeUpdate deals with = and |=
// before it gets here, so the default is not reached from there.
const char* OpText(TK op) {
  switch (op) {
    case TK::kAddAssign: return "+";
    case TK::kSubAssign: return "-";
    case TK::kMulAssign: return "*";
    default: return "";
  }
}

// Strings go in raw, without quotes; other values use their printed form, so the mapping {k: v}
// appears as k: v.
std::string InterpolatedText(const OverrideValue& v) {
  if (v.IsString()) return v.AsString();
  return OverridePrintedForm(v);
}

// Reads without changing or creating anything and appends what it finds to out. A value of the
// wrong kind for a field or index step yields one null and ends the walk, even if more segments
// follow. A missing key instead carries on as null, so on an empty mapping ".x[]" gives nothing
// while ".x.y[]" gives one null.
Status LookupPath(const OverrideValue& v, const std::vector<PathSegment>& segs, std::size_t i, Stream& out) {
  const OverrideValue* cur = &v;
  for (; i < segs.size(); ++i) {
    const auto& s = segs[i];
    switch (s.kind) {
      case PathSegment::kField: {
        if (!cur->IsMap()) {
          out.emplace_back();
          return Ok();
        }
        // Static, because cur keeps pointing at it after this case ends.
        static const OverrideValue kNull;
        const OverrideValue* next = OverrideMapGet(cur->AsMap(), s.key);
        cur = next != nullptr ? next : &kNull;
        break;
      }
      case PathSegment::kIndex: {
        if (!cur->IsList()) {
          out.emplace_back();
          return Ok();
        }
        const auto& l = cur->AsList();
        int64_t idx = s.index;
        // Negative indexes count from the end: in a list of two, -1 becomes 1, while -3 becomes -1
        // and reads as null.
        if (idx < 0) idx += static_cast<int64_t>(l.size());
        if (idx < 0 || idx >= static_cast<int64_t>(l.size())) {
          out.emplace_back();
          return Ok();
        }
        cur = &l[static_cast<std::size_t>(idx)];
        break;
      }
      case PathSegment::kIterate: {
        if (cur->IsMap()) {
          // Mappings are visited in sorted order, not stored order, so {z: 1, a: 2} yields 2, then
          // 1. The recursive calls handle the remaining segments, which is why the case returns
          // instead of going on with the loop.
          for (const auto* e : OverrideSortedEntries(cur->AsMap())) BK_CHECK(LookupPath(e->value, segs, i + 1, out));
        } else if (cur->IsList()) {
          for (const auto& e : cur->AsList()) BK_CHECK(LookupPath(e, segs, i + 1, out));
        }
        return Ok();
      }
    }
  }
  out.push_back(*cur);
  return Ok();
}

// Walks to each place the path names and replaces it with f(old value), in place. Missing parts
// are created on the way, but an existing value of the wrong kind is left alone and counts as
// success: ".s.x = 1" on {s: text} changes nothing. If f fails during an iteration, the elements
// already updated stay updated.
Status UpdatePath(OverrideValue& v, const std::vector<PathSegment>& segs, std::size_t i, const UpdateFn& f) {
  if (i == segs.size()) {
    BK_TRY(OverrideValue nv, f(v));
    v = std::move(nv);
    return Ok();
  }
  const auto& s = segs[i];
  switch (s.kind) {
    case PathSegment::kField: {
      // Lets ".a.b.c = 1" build the nested mappings from {}: each new slot starts as null and
      // turns into a mapping at the next step.
      if (v.IsNull()) v = OverrideValue(OverrideValue::Map{});
      if (!v.IsMap()) return Ok();
      auto& m = v.AsMap();
      OverrideValue* slot = nullptr;
      for (auto& e : m) {
        if (KeyText(e.key) == s.key) {
          slot = &e.value;
          break;
        }
      }
      if (slot == nullptr) {
        m.push_back(structure::MapEntry{OverrideValue(s.key), OverrideValue()});
        // Taken only after the push_back, which may move the entries and leave an older pointer
        // dangling.
        slot = &m.back().value;
      }
      return UpdatePath(*slot, segs, i + 1, f);
    }
    case PathSegment::kIndex: {
      if (v.IsNull()) v = OverrideValue(OverrideValue::List{});
      if (!v.IsList()) return Ok();
      auto& l = v.AsList();
      int64_t idx = s.index;
      if (idx < 0) idx += static_cast<int64_t>(l.size());
      // Writing before the start of a list is an error, while LookupPath reads the same index as
      // null.
      if (idx < 0) return Failf("array index {} is out of range", s.index);
      // An index far beyond the end would pad the array with nulls without bound.
      if (idx > static_cast<int64_t>(l.size()) + 1'000'000) return Failf("array index {} is out of range", s.index);
      // Pads with nulls up to the index: writing 1 at index 3 of [0] gives [0, null, null, 1].
      if (static_cast<std::size_t>(idx) >= l.size()) l.resize(static_cast<std::size_t>(idx) + 1);
      return UpdatePath(l[static_cast<std::size_t>(idx)], segs, i + 1, f);
    }
    // Iteration creates nothing: null and scalars are left as they are. Mappings are updated in
    // stored order here, not sorted as in LookupPath.
    case PathSegment::kIterate: {
      if (v.IsMap()) {
        for (auto& e : v.AsMap()) BK_CHECK(UpdatePath(e.value, segs, i + 1, f));
      } else if (v.IsList()) {
        for (auto& e : v.AsList()) BK_CHECK(UpdatePath(e, segs, i + 1, f));
      }
      return Ok();
    }
  }
  return Fail("invalid path");
}

using SegSpan = std::pair<const PathSegment*, std::size_t>;  // segments and count

// Handles all paths in one pass, so every list index refers to the list as it was before the
// deletion: del(.l[0], .l[2]) on [1, 2, 3] leaves [2]. A span is only a pointer and a count, so
// going one segment deeper copies nothing, but the segments must outlive the call.
void DeletePaths(OverrideValue& v, const std::vector<SegSpan>& paths) {
  if (v.IsMap()) {
    auto& m = v.AsMap();
    OverrideValue::Map kept;
    kept.reserve(m.size());
    for (auto& e : m) {
      const std::string key = KeyText(e.key);
      bool drop = false;
      std::vector<SegSpan> rests;
      for (const auto& [segs, n] : paths) {
        // An empty path means this value itself, which can't be removed from inside it.
        if (n == 0) continue;
        const auto& first = segs[0];
        // Index segments don't match mapping entries, not even ones whose key looks like a number.
        const bool match = first.kind == PathSegment::kIterate || (first.kind == PathSegment::kField && first.key == key);
        if (!match) continue;
        if (n == 1) drop = true;
        else rests.emplace_back(segs + 1, n - 1);
      }
      // Dropping the entry wins over longer paths through it, so del(.a, .a.b) removes a without
      // descending into it.
      if (drop) continue;
      if (!rests.empty()) DeletePaths(e.value, rests);
      kept.push_back(std::move(e));
    }
    m = std::move(kept);
    return;
  }
  if (v.IsList()) {
    auto& l = v.AsList();
    const auto len = static_cast<int64_t>(l.size());
    // First note what happens to each position for all paths, then rebuild the list; erasing along
    // the way would shift later indexes.
    std::vector<bool> marked(l.size(), false);
    std::vector<std::vector<SegSpan>> queued(l.size());
    for (const auto& [segs, n] : paths) {
      if (n == 0) continue;
      const auto& first = segs[0];
      auto choose = [&](std::size_t pos) {
        if (n == 1) marked[pos] = true;
        else queued[pos].emplace_back(segs + 1, n - 1);
      };
      if (first.kind == PathSegment::kIndex) {
        int64_t idx = first.index;
        if (idx < 0) idx += len;
        // An index outside the list is ignored, since there is nothing there to delete.
        if (idx >= 0 && idx < len) choose(static_cast<std::size_t>(idx));
      } else if (first.kind == PathSegment::kIterate) {
        for (std::size_t p = 0; p < l.size(); ++p) choose(p);
      }
    }
    OverrideValue::List out;
    for (std::size_t p = 0; p < l.size(); ++p) {
      if (marked[p]) continue;
      if (!queued[p].empty()) DeletePaths(l[p], queued[p]);
      out.push_back(std::move(l[p]));
    }
    l = std::move(out);
  }
}

// Checks the kind before assigning, so m keeps its old content on failure.
Status ReplaceMapping(OverrideValue& m, const OverrideValue& with) {
  if (!with.IsMap()) return Failf("root expression must produce a mapping, got {}", OverrideType(with));
  m = with;
  return Ok();
}

// One place picked by an assignment target: a copy of its value, for conditions to test, and the
// path from the root to it. Iterations are already replaced by concrete fields and indexes, so the
// path leads UpdatePath to one place.
struct Selection {
  OverrideValue value;
  std::vector<PathSegment> path;
};

// Follows segs from v and adds a Selection for each place reached. Missing keys, nulls and indexes
// past the end are still selected, with a null value, so that the update can create them. Unlike
// in LookupPath, a value of the wrong kind yields no selection at all.
void ExpandTarget(const OverrideValue& v, std::vector<PathSegment> path, const std::vector<PathSegment>& segs,
                  std::size_t i, std::vector<Selection>& out) {
  if (i == segs.size()) {
    out.push_back(Selection{v, std::move(path)});
    return;
  }
  const auto& s = segs[i];
  switch (s.kind) {
    case PathSegment::kField: {
      if (v.IsNull()) {
        path.push_back(s);
        ExpandTarget(OverrideValue(), std::move(path), segs, i + 1, out);
      } else if (v.IsMap()) {
        const OverrideValue* next = OverrideMapGet(v.AsMap(), s.key);
        path.push_back(s);
        ExpandTarget(next ? *next : OverrideValue(), std::move(path), segs, i + 1, out);
      }
      return;
    }
    case PathSegment::kIndex: {
      if (v.IsNull()) {
        // With no list there is no length to count from, so a negative index stays as written and
        // is left to UpdatePath.
        path.push_back(s);
        ExpandTarget(OverrideValue(), std::move(path), segs, i + 1, out);
      } else if (v.IsList()) {
        const auto& l = v.AsList();
        int64_t idx = s.index;
        if (idx < 0) idx += static_cast<int64_t>(l.size());
        // An index before the start just selects nothing here, where UpdatePath would fail.
        if (idx < 0) return;
        path.push_back(PathSegment{PathSegment::kIndex, "", idx});
        const bool inside = idx < static_cast<int64_t>(l.size());
        ExpandTarget(inside ? l[static_cast<std::size_t>(idx)] : OverrideValue(), std::move(path), segs, i + 1, out);
      }
      return;
    }
    case PathSegment::kIterate: {
      if (v.IsMap()) {
        for (const auto* e : OverrideSortedEntries(v.AsMap())) {
          // Each entry needs its own copy of the path, because the siblings extend the same
          // prefix.
          auto p = path;
          p.push_back(PathSegment{PathSegment::kField, KeyText(e->key), 0});
          ExpandTarget(e->value, std::move(p), segs, i + 1, out);
        }
      } else if (v.IsList()) {
        const auto& l = v.AsList();
        for (std::size_t k = 0; k < l.size(); ++k) {
          auto p = path;
          p.push_back(PathSegment{PathSegment::kIndex, "", static_cast<int64_t>(k)});
          ExpandTarget(l[k], std::move(p), segs, i + 1, out);
        }
      }
      return;
    }
  }
}

// Starts from the root with an empty path and narrows stage by stage: a path stage extends the
// selections, a condition stage filters them. For (.l[] | select(. > 1)) on l: [1, 2, 3], the
// first stage gives three selections and the second keeps l[1] and l[2].
Result<std::vector<Selection>> Resolve(const AssignTarget& t, const OverrideValue& m) {
  std::vector<Selection> sel;
  sel.push_back(Selection{m, {}});
  for (const auto& stage : t.stages) {
    std::vector<Selection> next;
    if (stage.path) {
      for (auto& s : sel) ExpandTarget(s.value, s.path, stage.path->segments, 0, next);
    } else {
      for (auto& s : sel) {
        BK_TRY(Stream r, EvalStream(*stage.condition, s.value));
        // One truthy result is enough to keep the selection; a condition with no result drops it.
        if (std::any_of(r.begin(), r.end(), OverrideTruthy)) next.push_back(std::move(s));
      }
    }
    sel = std::move(next);
  }
  return sel;
}

// The update function of an assignment; nullopt means the statement does nothing.
Result<std::optional<UpdateFn>> MakeUpdate(TK op, const ExprPtr& value, const OverrideValue& against) {
  // Only |= evaluates its right side per place, with the old value as input. A right side without
  // a result keeps the old value, so ".a |= select(false)" changes nothing.
  if (op == TK::kUpdateAssign) {
    UpdateFn f = [value](const OverrideValue& old) -> Result<OverrideValue> {
      BK_TRY(MaybeValue r, EvalSingle(*value, old));
      if (!r) return old;
      return std::move(*r);
    };
    return std::optional<UpdateFn>(std::move(f));
  }
  // The other operators evaluate the right side once, against the whole mapping before any change,
  // so each selected place gets the same operand.
  BK_TRY(MaybeValue r, EvalSingle(*value, against));
  if (!r) return std::optional<UpdateFn>();
  // Shared so that copying the std::function doesn't copy the value as well.
  auto v = std::make_shared<OverrideValue>(std::move(*r));
  if (op == TK::kAssign) {
    UpdateFn f = [v](const OverrideValue&) -> Result<OverrideValue> { return *v; };
    return std::optional<UpdateFn>(std::move(f));
  }
  const std::string bin = OpText(op);
  // The old value is the left operand, which matters for -=: [a, b, c] -= ["b"] gives [a, c].
  UpdateFn f = [v, bin](const OverrideValue& old) { return EvaluateOverrideBinary(bin, old, *v); };
  return std::optional<UpdateFn>(std::move(f));
}

}  // namespace

// Used in error messages. Only a field after the first segment gets another dot, so field l
// followed by index -3 reads ".l[-3]".
std::string Path::String() const {
  std::string out = ".";
  bool first = true;
  for (const auto& s : segments) {
    switch (s.kind) {
      case PathSegment::kField:
        if (!first) out += ".";
        out += s.key;
        break;
      case PathSegment::kIndex: out += fmt::format("[{}]", s.index); break;
      case PathSegment::kIterate: out += "[]"; break;
    }
    first = false;
  }
  return out;
}

// Default for nodes with at most one result: no result becomes an empty stream.
Result<Stream> ValueExpr::EvalAll(const OverrideValue& in) const {
  BK_TRY(MaybeValue v, Eval(in));
  Stream s;
  if (v) s.push_back(std::move(*v));
  return s;
}

// Default that evaluates the node once per input and joins the results in input order.
Result<Stream> ValueExpr::EvalAllInputs(const Stream& inputs) const {
  Stream out;
  for (const auto& in : inputs) {
    BK_TRY(Stream s, EvalStream(*this, in));
    for (auto& v : s) out.push_back(std::move(v));
  }
  return out;
}

// Nodes are evaluated through this, EvalSingle or EvalStreamInputs rather than by calling Eval
// directly, since these carry the depth check.
Result<Stream> EvalStream(const ValueExpr& e, const OverrideValue& in) {
  EvalGuard g;
  if (g.TooDeep()) return Fail("expression nested too deeply");
  if (e.IsStream()) return e.EvalAll(in);
  BK_TRY(MaybeValue v, e.Eval(in));
  Stream s;
  if (v) s.push_back(std::move(*v));
  return s;
}

// For places that need at most one value. Several results are an error rather than a silent pick
// of the first; none is passed on as the no-result marker.
Result<MaybeValue> EvalSingle(const ValueExpr& e, const OverrideValue& in) {
  EvalGuard g;
  if (g.TooDeep()) return Fail("expression nested too deeply");
  if (!e.IsStream()) return e.Eval(in);
  BK_TRY(Stream s, e.EvalAll(in));
  if (s.empty()) return MaybeValue();
  if (s.size() > 1) return Failf("expression produced {} results; collect them with [...]", s.size());
  return MaybeValue(std::move(s[0]));
}

// A batch node gets the whole input stream in one call and so decides the order of its results.
// For other nodes EvalStream does the depth check.
Result<Stream> EvalStreamInputs(const ValueExpr& e, const Stream& inputs) {
  if (e.IsBatch()) {
    EvalGuard g;
    if (g.TooDeep()) return Fail("expression nested too deeply");
    return e.EvalAllInputs(inputs);
  }
  Stream out;
  for (const auto& in : inputs) {
    BK_TRY(Stream s, EvalStream(e, in));
    for (auto& v : s) out.push_back(std::move(v));
  }
  return out;
}

Result<Stream> EvalExpressionList(const std::vector<ExprPtr>& es, const OverrideValue& in) {
  Stream out;
  for (const auto& e : es) {
    BK_TRY(Stream s, EvalStream(*e, in));
    for (auto& v : s) out.push_back(std::move(v));
  }
  return out;
}

Result<MaybeValue> LiteralExpr::Eval(const OverrideValue&) const { return MaybeValue(value); }

Result<MaybeValue> StringExpr::Eval(const OverrideValue& in) const {
  std::string out;
  for (const auto& p : parts) {
    if (!p.expression) {
      out += p.literal;
      continue;
    }
    BK_TRY(Stream s, EvalStream(*p.expression, in));
    // Only the first result is inserted, and an empty stream adds nothing. A missing field is not
    // empty: it reads as null and prints as "null".
    if (!s.empty()) out += InterpolatedText(s[0]);
  }
  return MaybeValue(OverrideValue(std::move(out)));
}

Result<Stream> PathExpr::EvalAll(const OverrideValue& in) const {
  Stream out;
  BK_CHECK(LookupPath(in, path.segments, 0, out));
  return out;
}

Result<MaybeValue> ArrayExpr::Eval(const OverrideValue& in) const {
  OverrideValue::List out;
  for (const auto& e : values) {
    BK_TRY(Stream s, EvalStream(*e, in));
    // Results are spliced in, not nested, so an element yielding several values fills several
    // places and one yielding none fills no place.
    for (auto& v : s) out.push_back(std::move(v));
  }
  return MaybeValue(OverrideValue(std::move(out)));
}

Result<MaybeValue> MapExpr::Eval(const OverrideValue& in) const {
  OverrideValue::Map out;
  for (const auto& e : entries) {
    BK_TRY(Stream s, EvalStream(*e.value, in));
    // An entry without a result leaves its key out; with several results the last one wins, so
    // {"k": (1, 2)} gives {k: 2}.
    if (s.empty()) continue;
    OverrideMapSet(out, e.key, std::move(s.back()));
  }
  return MaybeValue(OverrideValue(std::move(out)));
}

// An assignment used as a value works on a copy and returns the whole changed copy. So ".copy =
// .x.y = 5" stores {x: {y: 5}} in copy, while the original .x.y keeps its value.
Result<MaybeValue> UpdateExpr::Eval(const OverrideValue& in) const {
  OverrideValue c = in;
  BK_TRY(std::optional<UpdateFn> f, MakeUpdate(op, value, c));
  if (!f) return MaybeValue(std::move(c));
  if (Status st = UpdatePath(c, path.segments, 0, *f); !st) {
    return Fail(Error::Wrapf(st.error(), "update {}", path.String()));
  }
  return MaybeValue(std::move(c));
}

Result<Stream> BinaryExpr::EvalAll(const OverrideValue& in) const {
  BK_TRY(Stream l, EvalStream(*left, in));
  Stream out;
  if (op == "//") {
    // An empty left side falls back to the right side as a whole. Otherwise each null or false on
    // the left is replaced where it stands: [.l[] // "d"] on l: [null, 1] gives ["d", 1].
    if (l.empty()) return EvalStream(*right, in);
    for (auto& x : l) {
      if (OverrideTruthy(x)) {
        out.push_back(std::move(x));
        continue;
      }
      BK_TRY(Stream r, EvalStream(*right, in));
      for (auto& y : r) out.push_back(std::move(y));
    }
    return out;
  }
  if (op == "and" || op == "or") {
    const bool is_and = op == "and";
    // The right side is evaluated only if some left value leaves the outcome open. That keeps its
    // errors from surfacing: (false and (1 < "a")) is false, not a comparison error.
    const bool need = std::any_of(l.begin(), l.end(),
                                  [&](const OverrideValue& x) { return is_and ? OverrideTruthy(x) : !OverrideTruthy(x); });
    if (!need) {
      for (std::size_t k = 0; k < l.size(); ++k) out.emplace_back(!is_and);
      return out;
    }
    BK_TRY(Stream r, EvalStream(*right, in));
    for (const auto& x : l) {
      if (is_and && !OverrideTruthy(x)) {
        out.emplace_back(false);
        continue;
      }
      if (!is_and && OverrideTruthy(x)) {
        out.emplace_back(true);
        continue;
      }
      for (const auto& y : r) {
        BK_TRY(OverrideValue v, EvaluateOverrideBinary(op, x, y));
        out.push_back(std::move(v));
      }
    }
    return out;
  }
  // Every left value is combined with every right value, the left side being the outer loop: (1,
  // 10) + (1, 2) gives 2, 3, 11, 12.
  BK_TRY(Stream r, EvalStream(*right, in));
  for (const auto& x : l) {
    for (const auto& y : r) {
      BK_TRY(OverrideValue v, EvaluateOverrideBinary(op, x, y));
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Needs at least one stage. Each later stage receives the full stream of the one before, so a
// batch node sees all inputs together.
Result<Stream> PipelineExpr::EvalAll(const OverrideValue& in) const {
  BK_TRY(Stream s, EvalStream(*stages[0], in));
  for (std::size_t i = 1; i < stages.size(); ++i) {
    BK_TRY(Stream next, EvalStreamInputs(*stages[i], s));
    s = std::move(next);
  }
  return s;
}

Result<Stream> UnionExpr::EvalAllInputs(const Stream& inputs) const {
  Stream out;
  // Looping over the expressions first groups the results by expression: inputs 1, 2 through (. +
  // 1, . * 10) give 2, 3, 10, 20, not 2, 10, 3, 20.
  for (const auto& e : values) {
    BK_TRY(Stream s, EvalStreamInputs(*e, inputs));
    for (auto& v : s) out.push_back(std::move(v));
  }
  return out;
}

Result<MaybeValue> FunctionExpr::Eval(const OverrideValue& in) const {
  // EvalSingle goes on to EvalAll only if IsStream() agrees with stream_; if they differed, it
  // would call Eval again until the depth limit stops it.
  if (stream_) return EvalSingle(*this, in);
  return CallFunction(name, args, in);
}

Result<Stream> FunctionExpr::EvalAll(const OverrideValue& in) const {
  if (!stream_) return ValueExpr::EvalAll(in);
  return CallStreamFunction(name, args, in);
}

// The result takes the place of the whole mapping, and m is touched only once the result is known
// to be a mapping.
Status FilterStatement::Apply(OverrideValue& m) const {
  BK_TRY(MaybeValue r, EvalSingle(*expression, m));
  if (!r) return Fail("filter expression produced no result; a mapping is required");
  if (!r->IsMap()) return Failf("filter expression must produce a mapping, got {}", OverrideType(*r));
  m = std::move(*r);
  return Ok();
}

Status AssignStatement::Apply(OverrideValue& m) const {
  // Evaluated first, so the right side sees the mapping before this statement changes it.
  BK_TRY(std::optional<UpdateFn> f, MakeUpdate(op, value, m));
  if (!f) return Ok();
  if (!target) {
    // Assigning to the root goes through ReplaceMapping, because UpdatePath with no segments would
    // store a value of any kind.
    if (path.segments.empty()) {
      BK_TRY(OverrideValue nv, (*f)(m));
      return ReplaceMapping(m, nv);
    }
    if (Status st = UpdatePath(m, path.segments, 0, *f); !st) {
      return Fail(Error::Wrapf(st.error(), "update {}", path.String()));
    }
    return Ok();
  }
  // All places are picked before the first update, so conditions don't see changes made by this
  // statement.
  BK_TRY(std::vector<Selection> sels, Resolve(*target, m));
  for (const auto& s : sels) {
    // An empty path means that the root itself was selected, and it must stay a mapping.
    if (s.path.empty()) {
      BK_TRY(OverrideValue nv, (*f)(m));
      BK_CHECK(ReplaceMapping(m, nv));
      continue;
    }
    if (Status st = UpdatePath(m, s.path, 0, *f); !st) return Fail(Error::Wrap("update selected path", st.error()));
  }
  return Ok();
}

Status DeleteStatement::Apply(OverrideValue& m) const {
  // The spans point into this statement's own segments, which stay put during the call.
  std::vector<SegSpan> spans;
  spans.reserve(paths.size());
  for (const auto& p : paths) spans.emplace_back(p.segments.data(), p.segments.size());
  DeletePaths(m, spans);
  if (!m.IsMap()) return Fail("root expression must produce a mapping");
  return Ok();
}

}  // namespace bk::provider::detail
