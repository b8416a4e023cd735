// Decoder fills a typed option record from a profile entry's generic map.
//
// A record describes its fields once, with Go-style tags per area:
//
//   struct WsOptions {
//     std::string path;
//     std::map<std::string, std::string> headers;
//   };
//   BK_STRUCTURE(WsOptions,
//                BK_FIELD(path, R"(proxy:"path,omitempty")"),
//                BK_FIELD(headers, R"(proxy:"headers,omitempty")"));
//
// A tag's first element is the key ("" for the member's own name, "-" to
// skip); "omitempty" makes the key optional, "squash" merges a record field
// into its parent and "remain" collects the keys nobody claimed. BK_BASE
// merges a base record as if squashed. Keys match exactly first, then
// through the key normaliser without regard to case. With Weak, scalars
// convert loosely between kinds. Errors name the value by its path
// ("ws-opts.headers[Host]", "alpn[0]"), and one record reports all of its
// field errors joined by ",". Fields that decoded keep their values.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <fmt/format.h>

#include <cstdint>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bk::structure {

// A text replacement table applied to keys before they are compared loosely.
class KeyNormalizer {
 public:
  explicit KeyNormalizer(std::vector<std::pair<std::string, std::string>> rules) : rules_(std::move(rules)) {}
  std::string Apply(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> rules_;
};

// "_" becomes "-".
const KeyNormalizer& DefaultKeyNormalizer();

struct DecoderOptions {
  std::string Tag;
  bool Weak = false;
  const KeyNormalizer* Normalizer = nullptr;
};

class Decoder;

struct RecordInfo;

// Encoding back into a loose value: keys from the tags of one area,
// "omitempty" drops zero values, "-" skips, embedded and "squash" records
// merge into their parent. Types with MarshalText() give its text.
struct EncoderOptions {
  std::string Tag;
};

struct FieldInfo {
  std::string name;  // the member's own name
  std::string tags;  // `area:"key,marker"` pairs
  bool embedded = false;
  std::string kind_name;
  // The record behind the field when it is one (or an engaged reference to
  // one); nullptr otherwise.
  std::function<std::pair<const RecordInfo*, void*>(void* record)> as_record;
  std::function<Status(const Decoder&, const std::string& path, const Value& in, void* record)> decode;
  // The field's value; *empty tells whether it is a zero value.
  std::function<Value(const EncoderOptions&, const void* record, bool* empty)> encode;

  // The tag text under area, as a struct tag lookup gives it.
  const std::string& Tag(std::string_view area) const;
  // Splits tags into (area, text) pairs once, when the table is built.
  void ParseTags();

  std::vector<std::pair<std::string, std::string>> parsed_tags;
};

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;
};

template <class T>
concept Record = requires { BkStructureInfo(static_cast<const T*>(nullptr)); };

template <class T>
concept TextUnmarshaler = requires(T t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Status>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
std::string TypeName();

namespace detail {

template <class T>
std::string IntName() {
  std::string base = std::is_signed_v<T> ? "int" : "uint";
  if constexpr (sizeof(T) == 1) return base + "8";
  if constexpr (sizeof(T) == 2) return base + "16";
  if constexpr (sizeof(T) == 4) return std::is_same_v<T, int> || std::is_same_v<T, unsigned> ? base : base + "32";
  return base + "64";
}

Status DecodeSigned(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                    int64_t* out);
Status DecodeUnsigned(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                      uint64_t* out);
Status DecodeFloat(const Decoder& d, const std::string& path, const Value& in, int bits, const std::string& type,
                   double* out);
Status DecodeBool(const Decoder& d, const std::string& path, const Value& in, bool* out);
// The text conversion of decodeString; used by text-form types too.
Status DecodeString(const Decoder& d, const std::string& path, const Value& in, std::string* out);
Status DecodeBase64(const std::string& path, const Value& in, std::vector<uint8_t>* out);
Status DecodeRecord(const Decoder& d, const std::string& path, const Value& in, const RecordInfo& info, void* rec);
std::unexpected<Error> JoinErrors(const std::vector<std::string>& errs);

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderOptions opts) : opts_(std::move(opts)) {}

  const DecoderOptions& Options() const { return opts_; }

  // Fills *dst from src. A null dst fails with "decode must recive a ptr
  // struct" and writes nothing.
  template <class T>
  Status Decode(const Value& src, T* dst) const {
    if (dst == nullptr) return Fail("decode must recive a ptr struct");
    return DecodeValue("", src, *dst);
  }
  template <class T>
  Status Decode(const YAML::Node& src, T* dst) const {
    if (dst == nullptr) return Fail("decode must recive a ptr struct");
    BK_TRY(Value v, FromYaml(src));
    return DecodeValue("", v, *dst);
  }

  // The recursive step: in into out under path.
  template <class T>
  Status DecodeValue(const std::string& path, const Value& in, T& out) const;

 private:
  DecoderOptions opts_;
};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return detail::IntName<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (Record<T>) {
    return BkStructureInfo(static_cast<const T*>(nullptr)).name;
  } else if constexpr (requires { T::kStructureTypeName; }) {
    // Text-form types name themselves in decoding errors.
    return T::kStructureTypeName;
  } else {
    return "unsupported";
  }
}

template <class T>
Status Decoder::DecodeValue(const std::string& path, const Value& in, T& out) const {
  // An absent value leaves the destination (and its preset default) alone.
  if (in.IsNull()) return Ok();

  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeValue(path, in, *out);
  } else if constexpr (IsShared<T>::value) {
    if (!out) out = std::make_shared<typename T::element_type>();
    return DecodeValue(path, in, *out);
  } else {
    if constexpr (TextUnmarshaler<T>) {
      std::string text;
      if (detail::DecodeString(*this, path, in, &text)) {
        Status st = out.UnmarshalText(text);
        if (!st) return Failf("cannot parse '{}' as {}: {}", path, TypeName<T>(), st.error().Message());
        return Ok();
      }
    }
    if constexpr (std::is_same_v<T, bool>) {
      return detail::DecodeBool(*this, path, in, &out);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t v = 0;
      BK_CHECK(detail::DecodeSigned(*this, path, in, static_cast<int>(sizeof(T) * 8), TypeName<T>(), &v));
      out = static_cast<T>(v);
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t v = 0;
      BK_CHECK(detail::DecodeUnsigned(*this, path, in, static_cast<int>(sizeof(T) * 8), TypeName<T>(), &v));
      out = static_cast<T>(v);
      return Ok();
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      BK_CHECK(detail::DecodeFloat(*this, path, in, static_cast<int>(sizeof(T) * 8), TypeName<T>(), &v));
      out = static_cast<T>(v);
      return Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return detail::DecodeString(*this, path, in, &out);
    } else if constexpr (std::is_same_v<T, Value>) {
      out = in;
      return Ok();
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, uint8_t>) {
        if (in.IsString()) return detail::DecodeBase64(path, in, &out);
      }
      if (!in.IsList()) return Failf("'{}' is not a slice", path);
      const auto& items = in.AsList();
      T fresh;
      fresh.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        fresh.emplace_back();
        std::string ipath = fmt::format("{}[{}]", path, i);
        if (items[i].IsNull()) {
          if (!opts_.Weak && !IsVector<E>::value && !IsMap<E>::value) return Failf("'{}' can not be null", ipath);
          continue;
        }
        BK_CHECK(DecodeValue(ipath, items[i], fresh.back()));
      }
      out = std::move(fresh);
      return Ok();
    } else if constexpr (IsMap<T>::value) {
      if (!in.IsMap()) return Failf("'{}' expected a map, got '{}'", path, in.KindName());
      std::vector<std::string> errs;
      for (const auto& e : in.AsMap()) {
        std::string epath = fmt::format("{}[{}]", path, e.key.Text());
        typename T::key_type k{};
        if (Status st = DecodeValue(epath, e.key, k); !st) {
          errs.push_back(st.error().Message());
          continue;
        }
        if (e.value.IsNull()) {
          errs.push_back(fmt::format("filed {} invalid", epath));
          continue;
        }
        typename T::mapped_type v{};
        if (Status st = DecodeValue(epath, e.value, v); !st) {
          errs.push_back(st.error().Message());
          continue;
        }
        out.insert_or_assign(std::move(k), std::move(v));
      }
      if (!errs.empty()) return detail::JoinErrors(errs);
      return Ok();
    } else if constexpr (Record<T>) {
      return detail::DecodeRecord(*this, path, in, BkStructureInfo(static_cast<const T*>(nullptr)), &out);
    } else {
      return Failf("type {} not support", TypeName<T>());
    }
  }
}

template <class T>
concept TextMarshaler = requires(const T t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};

template <class T>
Value EncodeValue(const EncoderOptions& o, const T& v);

namespace detail {

Value EncodeRecord(const EncoderOptions& o, const RecordInfo& info, const void* rec);

template <class T>
bool IsZero(const T& v) {
  if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
Value EncodeValue(const EncoderOptions& o, const T& v) {
  if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (!v) return Value();
    return EncodeValue(o, *v);
  } else if constexpr (TextMarshaler<T>) {
    return Value(std::string(v.MarshalText()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsVector<T>::value) {
    Value::List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(EncodeValue(o, e));
    return Value(std::move(l));
  } else if constexpr (IsMap<T>::value) {
    Value::Map m;
    m.reserve(v.size());
    for (const auto& [k, e] : v) m.push_back({EncodeValue(o, k), EncodeValue(o, e)});
    return Value(std::move(m));
  } else if constexpr (Record<T>) {
    return detail::EncodeRecord(o, BkStructureInfo(static_cast<const T*>(nullptr)), &v);
  } else {
    return Value();
  }
}

namespace detail {

template <class T>
std::string KindName() {
  if constexpr (Record<T>) return "struct";
  else if constexpr (IsOptional<T>::value || IsShared<T>::value) return "ptr";
  else if constexpr (IsVector<T>::value) return "slice";
  else if constexpr (IsMap<T>::value) return "map";
  else return TypeName<T>();
}

template <class T>
std::pair<const RecordInfo*, void*> AsRecord(T& v) {
  if constexpr (Record<T>) {
    return {&BkStructureInfo(static_cast<const T*>(nullptr)), &v};
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if constexpr (Record<std::remove_cvref_t<decltype(*v)>>) {
      if (v) return AsRecord(*v);
    }
    return {nullptr, nullptr};
  } else {
    return {nullptr, nullptr};
  }
}

template <class R, class M>
FieldInfo MakeField(const char* name, M R::*member, const char* tags) {
  FieldInfo f;
  f.name = name;
  f.tags = tags;
  f.ParseTags();
  f.kind_name = KindName<M>();
  f.as_record = [member](void* rec) { return AsRecord(static_cast<R*>(rec)->*member); };
  f.decode = [member](const Decoder& d, const std::string& path, const Value& in, void* rec) {
    return d.DecodeValue(path, in, static_cast<R*>(rec)->*member);
  };
  f.encode = [member](const EncoderOptions& o, const void* rec, bool* empty) {
    const M& m = static_cast<const R*>(rec)->*member;
    if (empty) *empty = IsZero(m);
    return EncodeValue(o, m);
  };
  return f;
}

template <class R, class Base>
FieldInfo MakeBase(const char* name) {
  static_assert(std::is_base_of_v<Base, R> && Record<Base>);
  FieldInfo f;
  f.name = name;
  f.embedded = true;
  f.kind_name = "struct";
  f.as_record = [](void* rec) -> std::pair<const RecordInfo*, void*> {
    return {&BkStructureInfo(static_cast<const Base*>(nullptr)), static_cast<Base*>(static_cast<R*>(rec))};
  };
  f.decode = [](const Decoder& d, const std::string& path, const Value& in, void* rec) {
    return d.DecodeValue(path, in, *static_cast<Base*>(static_cast<R*>(rec)));
  };
  f.encode = [](const EncoderOptions& o, const void* rec, bool* empty) {
    if (empty) *empty = false;
    return EncodeValue(o, *static_cast<const Base*>(static_cast<const R*>(rec)));
  };
  return f;
}

}  // namespace detail

}  // namespace bk::structure

// Declares the field table of Type; place it in Type's namespace.
#define BK_STRUCTURE(Type, ...)                                                           \
  [[maybe_unused]] inline const ::bk::structure::RecordInfo& BkStructureInfo(const Type*) { \
    using BkSelf = Type;                                                                  \
    static const ::bk::structure::RecordInfo info{#Type, {__VA_ARGS__}};                  \
    return info;                                                                          \
  }
#define BK_FIELD(member, tags) ::bk::structure::detail::MakeField<BkSelf>(#member, &BkSelf::member, tags)
// A base record, merged into the parent as an embedded record is.
#define BK_BASE(Base) ::bk::structure::detail::MakeBase<BkSelf, Base>(#Base)
