/*
 * Moves data both ways between loose Value maps and typed records, driven by the per-field
 * closures in a RecordInfo table. Decoding starts in DecodeRecord, which matches map entries to
 * fields and hands each value to the field's decode closure; that closure goes through
 * Decoder::DecodeValue and ends in the scalar helpers here or back in DecodeRecord for a nested
 * record. EncodeRecord walks the same tables in the other direction. Failures come back as a
 * Status, and the record decoder gathers field failures instead of stopping at the first one.
 */
#include "engine/common/structure/structure.h"

#include "engine/common/structure/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace bk::structure {

// Rules run in order, each over the result of the one before, so a later rule can rewrite text
// that an earlier one produced. Within one rule the scan goes left to right and never looks again
// at what it has just inserted: with "_" to "-", "a_b_c" becomes "a-b-c".
std::string KeyNormalizer::Apply(std::string_view s) const {
  std::string out(s);
  for (const auto& [from, to] : rules_) {
    // An empty pattern would match at every position without advancing i, so the loop below would
    // never end.
    if (from.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t i = 0;
    while (i < out.size()) {
      if (out.compare(i, from.size(), from) == 0) {
        next += to;
        i += from.size();
      } else {
        next += out[i++];
      }
    }
    out = std::move(next);
  }
  return out;
}

// The static object outlives ordinary callers, which matters because DecoderOptions keeps only a
// raw pointer to its normaliser.
const KeyNormalizer& DefaultKeyNormalizer() {
  static const KeyNormalizer n(std::vector<std::pair<std::string, std::string>>{{"_", "-"}});
  return n;
}

// Must run after tags is set and before Tag is called, since Tag reads only parsed_tags. Malformed
// text raises no error: parsing stops there and the pairs already read are kept.
void FieldInfo::ParseTags() {
  // Walks `key:"value" key2:"value2"` as a struct tag lookup does.
  parsed_tags.clear();
  std::string_view t = tags;
  while (!t.empty()) {
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    t.remove_prefix(i);
    if (t.empty()) break;
    i = 0;
    while (i < t.size() && t[i] > ' ' && t[i] != ':' && t[i] != '"') ++i;
    // A pair needs a non-empty name followed directly by a colon and an opening quote. For
    // proxy:"path", i is 5 at the colon, and i + 2 characters are then dropped to reach the value.
    if (i == 0 || i + 1 >= t.size() || t[i] != ':' || t[i + 1] != '"') break;
    std::string name(t.substr(0, i));
    t.remove_prefix(i + 2);
    std::string value;
    std::size_t j = 0;
    for (; j < t.size() && t[j] != '"'; ++j) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (t[j] == '\\' && j + 1 < t.size()) ++j;
      value += t[j];
    }
    // No closing quote was found, so the partial value is dropped.
    if (j >= t.size()) break;
    t.remove_prefix(j + 1);
    parsed_tags.emplace_back(std::move(name), std::move(value));
  }
}

// The first pair with the name wins. A missing area gives a reference to a shared empty string,
// which callers treat like an empty tag: the field goes by its own name with no markers.
const std::string& FieldInfo::Tag(std::string_view area) const {
  static const std::string kEmpty;
  for (const auto& [name, value] : parsed_tags) {
    if (name == area) return value;
  }
  return kEmpty;
}

namespace detail {

Value EncodeRecord(const EncoderOptions& o, const RecordInfo& info, const void* rec) {
  Value::Map out;
  // Folds a nested map into the output. A key already present takes the new value but keeps its
  // place: {a:1} merged with {a:2, b:3} gives {a:2, b:3}. Anything but a map is ignored, which is
  // how a squashed empty optional or null pointer vanishes.
  auto merge = [&out](Value v) {
    if (!v.IsMap()) return;
    for (auto& e : v.AsMap()) {
      bool seen = false;
      for (auto& have : out) {
        if (have.key == e.key) {
          have.value = std::move(e.value);
          seen = true;
          break;
        }
      }
      if (!seen) out.push_back(std::move(e));
    }
  };
  for (const auto& f : info.fields) {
    if (!f.encode) continue;
    bool empty = false;
    if (f.embedded) {
      merge(f.encode(o, rec, &empty));
      continue;
    }
    std::string_view tag = f.Tag(o.Tag);
    std::string_view key = tag.substr(0, tag.find(','));
    if (key == "-") continue;
    bool omitempty = false, squash = false;
    // Each pass drops the text up to the next comma and reads the marker that follows, so the key
    // itself is never taken for a marker.
    for (std::string_view rest = tag; rest.find(',') != std::string_view::npos;) {
      rest.remove_prefix(rest.find(',') + 1);
      std::string_view opt = rest.substr(0, rest.find(','));
      if (opt == "omitempty") omitempty = true;
      if (opt == "squash") squash = true;
    }
    // The closure also sets empty, so it has to run before the omitempty test. Squash is handled
    // first, so omitempty has no effect on a squashed field.
    Value v = f.encode(o, rec, &empty);
    if (squash) {
      merge(std::move(v));
      continue;
    }
    if (omitempty && empty) continue;
    out.push_back({Value(std::string(key.empty() ? std::string_view(f.name) : key)), std::move(v)});
  }
  return Value(std::move(out));
}

// Callers check that errs is not empty first; an empty list would still produce a failure, only
// with no text.
std::unexpected<Error> JoinErrors(const std::vector<std::string>& errs) {
  std::string text;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += ',';
    text += errs[i];
  }
  return Fail(std::move(text));
}

namespace {

// Shared ending of the scalar decoders. A case that needs Weak breaks out of its switch when Weak
// is off, so it reports the same error as a kind that has no conversion at all.
std::unexpected<Error> Unconvertible(const std::string& path, const std::string& type, const Value& in) {
  return Failf("'{}' expected type '{}', got unconvertible type '{}'", path, type, in.KindName());
}

// Numbers that do not fit their field are refused rather than wrapped.
std::unexpected<Error> Overflow(const std::string& path, const std::string& type, const Value& in) {
  return Failf("'{}' value {} overflows type '{}'", path, in.Text(), type);
}

std::unexpected<Error> CannotParse(const std::string& path, const Error& cause) {
  return Failf("cannot parse '{}' as int: {}", path, cause.Message());
}

// For 8 bits lim is 128, so -128 to 127 fit. Width 64 returns early because its limit, 2^63, does
// not fit in int64_t.
bool FitsSigned(int64_t v, int bits) {
  if (bits >= 64) return true;
  int64_t lim = int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

}  // namespace

// Only signed integers pass without Weak. *out is written on success alone, and the caller narrows
// it to the field's type, which the range checks here make lossless.
Status DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                    int64_t* out) {
  bool weak = d.Options().Weak;
  switch (in.kind()) {
    case Value::Kind::kInt:
      if (!FitsSigned(in.AsInt(), bits)) return Overflow(path, type, in);
      *out = in.AsInt();
      return Ok();
    case Value::Kind::kUint: {
      if (!weak) break;
      auto v = static_cast<int64_t>(in.AsUint());  // bits reinterpreted
      // The shift leaves something as soon as the value reaches the sign bit: at 8 bits 127 passes
      // and 128 is refused. At 64 bits there is no check, so the largest unsigned value becomes
      // -1.
      if (bits < 64 && (in.AsUint() >> (bits - 1)) != 0) return Overflow(path, type, in);
      *out = v;
      return Ok();
    }
    case Value::Kind::kFloat: {
      if (!weak) break;
      double t = std::trunc(in.AsFloat());
      double lim = std::ldexp(1.0, bits - 1);
      // The fraction is cut before the check, so at 8 bits 127.9 gives 127 and 128.0 is refused.
      // The condition is written as a negation so that NaN, which fails every comparison, is
      // refused too; casting it to an integer would be undefined.
      if (!(t >= -lim && t < lim)) return Overflow(path, type, in);
      *out = static_cast<int64_t>(t);
      return Ok();
    }
    case Value::Kind::kString: {
      if (!weak) break;
      auto v = ParseIntText(in.AsString(), bits);
      if (!v) return CannotParse(path, v.error());
      *out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Unconvertible(path, type, in);
}

Status DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                      uint64_t* out) {
  bool weak = d.Options().Weak;
  // Ones in the low bits positions, 0xFF for 8. Width 64 is separate because shifting a 64-bit
  // value by 64 is undefined.
  uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  switch (in.kind()) {
    case Value::Kind::kUint:
      if ((in.AsUint() & ~mask) != 0) return Overflow(path, type, in);
      *out = in.AsUint();
      return Ok();
    // At 8 bits, 255 stays 255, -1 becomes 255, -128 becomes 128, and both 256 and -129 are
    // refused.
    case Value::Kind::kInt: {
      if (!weak) break;
      int64_t v = in.AsInt();
      // Negative numbers are two's-complement bits of the field's width
      // (-1 is the largest value); anything wider is refused.
      if (v >= 0 ? (static_cast<uint64_t>(v) & ~mask) != 0 : !FitsSigned(v, bits)) return Overflow(path, type, in);
      *out = static_cast<uint64_t>(v) & mask;
      return Ok();
    }
    case Value::Kind::kFloat: {
      if (!weak) break;
      double t = std::trunc(in.AsFloat());
      double lim = std::ldexp(1.0, bits);
      // Truncation comes first, so -0.5 becomes negative zero, passes t >= 0 and decodes as 0,
      // while -1.0 is refused. NaN fails the negated test as well.
      if (!(t >= 0 && t < lim)) return Overflow(path, type, in);
      *out = static_cast<uint64_t>(t);
      return Ok();
    }
    case Value::Kind::kString: {
      if (!weak) break;
      auto v = ParseUintText(in.AsString(), bits);
      if (!v) return CannotParse(path, v.error());
      *out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Unconvertible(path, type, in);
}

// Unsigned integers convert even without Weak, whereas signed integers and strings need it. Large
// 64-bit integers may be rounded, as a double holds 53 significant bits.
Status DecodeFloat(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                   double* out) {
  bool weak = d.Options().Weak;
  switch (in.kind()) {
    case Value::Kind::kFloat:
      *out = in.AsFloat();
      return Ok();
    case Value::Kind::kUint:
      *out = static_cast<double>(in.AsUint());
      return Ok();
    case Value::Kind::kInt:
      if (!weak) break;
      *out = static_cast<double>(in.AsInt());
      return Ok();
    case Value::Kind::kString: {
      if (!weak) break;
      auto v = ParseFloatText(in.AsString(), bits);
      if (!v) return CannotParse(path, v.error());
      *out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Unconvertible(path, type, in);
}

// Weak adds only the integer kinds, with any non-zero value being true. Strings such as "true" and
// floats are refused in both modes.
Status DecodeBool(const Decoder& d, const std::string& path, const Value& in, bool* out) {
  bool weak = d.Options().Weak;
  switch (in.kind()) {
    case Value::Kind::kBool:
      *out = in.AsBool();
      return Ok();
    case Value::Kind::kInt:
      if (!weak) break;
      *out = in.AsInt() != 0;
      return Ok();
    case Value::Kind::kUint:
      if (!weak) break;
      *out = in.AsUint() != 0;
      return Ok();
    default:
      break;
  }
  return Unconvertible(path, "bool", in);
}

// Also the first step for types with UnmarshalText and for string map keys, so Weak decides
// whether a number may serve as either. Booleans are never turned into text.
Status DecodeString(const Decoder& d, const std::string& path, const Value& in, std::string* out) {
  bool weak = d.Options().Weak;
  switch (in.kind()) {
    case Value::Kind::kString:
      *out = in.AsString();
      return Ok();
    case Value::Kind::kInt:
      if (!weak) break;
      *out = std::to_string(in.AsInt());
      return Ok();
    case Value::Kind::kUint:
      if (!weak) break;
      *out = std::to_string(in.AsUint());
      return Ok();
    case Value::Kind::kFloat:
      if (!weak) break;
      *out = FormatFloatE(in.AsFloat(), 64);
      return Ok();
    default:
      break;
  }
  return Unconvertible(path, "string", in);
}

// The input must already be a string; DecodeValue checks that before calling. Bytes collect in a
// local vector, so *out stays untouched on failure. Line breaks are skipped anywhere, and padding
// is required when the last group is short.
Status DecodeBase64(const std::string& path, const Value& in, std::vector<uint8_t>* out) {
  const std::string& s = in.AsString();
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int n = 0, pad = 0;
  std::size_t pos = 0;
  // Offsets index the raw text, so skipped line breaks count towards them.
  auto fail = [&](std::size_t at) {
    return Error::Wrap(fmt::format("try decode '{}' by base64 error", path),
                       Error::Format("illegal base64 data at input byte {}", at));
  };
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      ++n;
      // A group completed by padding must be the last, so the loop ends here with pos still on the
      // final '='.
      if (n == 4) break;
      continue;
    } else {
      return std::unexpected(fail(pos));
    }
    if (pad > 0) return std::unexpected(fail(pos));
    // Four symbols of 6 bits build 24 bits, that is three bytes: "TWFu" has the values 19, 22, 5
    // and 46 and yields "Man".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      bytes.push_back(static_cast<uint8_t>(acc >> 16));
      bytes.push_back(static_cast<uint8_t>(acc >> 8));
      bytes.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n == 4) {  // padded final quantum
    if (pad > 2) return std::unexpected(fail(pos));
    // Shifts zeros in for the padding symbols so the bytes sit where a full group has them. "TQ=="
    // leaves acc at 0x4D0; shifted by 12 it is 0x4D0000, whose top byte 0x4D is the only one
    // stored.
    acc <<= 6 * pad;
    bytes.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad == 1) bytes.push_back(static_cast<uint8_t>(acc >> 8));
    for (++pos; pos < s.size(); ++pos) {
      if (s[pos] != '\r' && s[pos] != '\n') return std::unexpected(fail(pos));
    }
  } else if (n != 0) {
    // Input ended inside a group, as with "TWF", so the reported offset is the text's length.
    return std::unexpected(fail(s.size()));
  }
  *out = std::move(bytes);
  return Ok();
}

namespace {

// Compares byte by byte. The casts are needed because std::tolower is undefined for negative char
// values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A field waiting to be decoded, together with the record that holds it. That may be a squashed
// sub-record rather than the outermost one. Neither pointer is owned.
struct Pending {
  const FieldInfo* field;
  void* record;
};

}  // namespace

// Works in stages: flatten squashed records into one field list, match and decode each field, give
// the leftovers to the remain field, then report unset keys. The order matters, since leftovers
// are known only once every field has claimed its entry.
Status DecodeRecord(const Decoder& d, const std::string& path, const Value& in, const RecordInfo& info, void* rec) {
  if (!in.IsMap()) return Failf("'{}' expected a map, got '{}'", path, in.KindName());
  const auto& entries = in.AsMap();
  const DecoderOptions& o = d.Options();
  std::vector<bool> claimed(entries.size(), false);

  std::vector<std::string> errs;
  std::vector<Pending> fields;
  std::optional<Pending> remain;
  // A growing queue, so a record's direct fields are listed before those of the records squashed
  // into it. The loop goes by index and copies each pair because push_back may reallocate the
  // vector.
  std::vector<std::pair<const RecordInfo*, void*>> work{{&info, rec}};
  for (std::size_t w = 0; w < work.size(); ++w) {
    auto [ri, r] = work[w];
    for (const FieldInfo& f : ri->fields) {
      const std::string& tag = f.Tag(o.Tag);
      bool squash = f.embedded, is_remain = false;
      std::size_t comma = tag.find(',');
      while (comma != std::string::npos) {
        std::size_t next = tag.find(',', comma + 1);
        // For "headers,remain" the comma is at 7 and the size is 14, so the marker is the 6
        // characters after the comma.
        std::string_view marker(tag.data() + comma + 1, (next == std::string::npos ? tag.size() : next) - comma - 1);
        if (marker == "squash") {
          squash = true;
          break;
        }
        if (marker == "remain") {
          is_remain = true;
          break;
        }
        comma = next;
      }
      if (squash) {
        auto sub = f.as_record(r);
        // No record to descend into: the field is not of record type, or it is an optional or
        // pointer that holds nothing. Decoding does not create one here, unlike DecodeValue for an
        // ordinary field.
        if (sub.first == nullptr) {
          errs.push_back(fmt::format("{}: unsupported type for squash: {}", f.name, f.kind_name));
        } else {
          work.push_back(sub);
        }
        continue;
      }
      if (is_remain) {
        // Only one remain field is kept; a later one in the flattened order replaces it.
        remain = Pending{&f, r};
      } else {
        fields.push_back(Pending{&f, r});
      }
    }
  }

  std::vector<std::string> unset;
  for (const Pending& p : fields) {
    const std::string& tag = p.field->Tag(o.Tag);
    std::string_view key_name(tag.data(), std::min(tag.find(','), tag.size()));
    std::string key = key_name.empty() ? p.field->name : std::string(key_name);
    if (key == "-") continue;
    bool optional = false;
    for (std::size_t c = tag.find(','); c != std::string::npos;) {
      std::size_t next = tag.find(',', c + 1);
      if (std::string_view(tag.data() + c + 1, (next == std::string::npos ? tag.size() : next) - c - 1) ==
          "omitempty") {
        optional = true;
      }
      c = next;
    }

    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key.IsString() && entries[i].key.AsString() == key) {
        found = i;
        break;
      }
    }
    if (!found) {
      // The normalised key replaces the original from here on, so error paths and the unset list
      // show that form. With the default rules a field "ws_opts" is reported as "ws-opts".
      if (o.Normalizer != nullptr) key = o.Normalizer->Apply(key);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].key.IsString()) continue;
        const std::string& k = entries[i].key.AsString();
        // Both sides are normalised before the caseless comparison, so an entry "Skip_Cert_Verify"
        // matches the key "skip-cert-verify". The first match in entry order wins.
        if (o.Normalizer != nullptr ? EqualFold(o.Normalizer->Apply(k), key) : EqualFold(k, key)) {
          found = i;
          break;
        }
      }
    }
    if (!found) {
      if (!optional) unset.push_back(key);
      continue;
    }
    // Claimed even if decoding then fails, so a bad value is not passed to the remain field as
    // well. A null entry also counts as set: DecodeValue accepts it and leaves the field's preset.
    claimed[*found] = true;
    std::string fpath = path.empty() ? key : path + "." + key;
    if (Status st = p.field->decode(d, fpath, entries[*found].value, p.record); !st) {
      errs.push_back(st.error().Message());
    }
  }

  if (remain) {
    Value::Map rest;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entries whose key is not a string can never be claimed, so they end up here too.
      if (!claimed[i]) rest.push_back(entries[i]);
    }
    // With nothing left over, the remain field is not touched and keeps its preset. Otherwise it
    // decodes under the record's own path, since its keys belong to that level.
    if (!rest.empty()) {
      if (Status st = remain->field->decode(d, path, Value(std::move(rest)), remain->record); !st) {
        errs.push_back(st.error().Message());
      }
    }
  }

  if (!unset.empty()) {
    // Sorting makes the message independent of the order in which fields were declared.
    std::sort(unset.begin(), unset.end());
    std::string names;
    for (std::size_t i = 0; i < unset.size(); ++i) {
      if (i > 0) names += ", ";
      names += unset[i];
    }
    errs.push_back(fmt::format("'{}' has unset fields: {}", path, names));
  }
  if (!errs.empty()) return JoinErrors(errs);
  return Ok();
}

}  // namespace detail
}  // namespace bk::structure
