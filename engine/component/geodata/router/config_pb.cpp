/*
 * Decodes and encodes the GeoIP and GeoSite messages in protobuf wire format by hand. The decoders
 * share ForEachField, which reads the tags and passes each field to a callback; nested messages
 * arrive as byte ranges and go to the decoder one level down. An error at any depth ends the whole
 * decode. The encoders work the other way, building inner messages first, writing fields in number
 * order and leaving out default values.
 */
#include "engine/component/geodata/router/config_pb.h"

#include "engine/component/geodata/router/proto_reader.h"

namespace bk::component::geodata::router {

namespace {

// Copies the bytes, so decoded messages don't point into the input buffer and may outlive it.
std::string AsString(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Walks the fields of one message; on(field, wire, reader) handles a known
// field and answers false for one it does not know, which is skipped.
template <class F>
Status ForEachField(Bytes data, F&& on) {
  // Empty input runs no loop and leaves the message at its defaults.
  ProtoReader r(data);
  while (!r.Done()) {
    std::uint32_t field = 0, wire = 0;
    BK_CHECK(r.Tag(field, wire));
    // A callback that returns true must have read the field's value, and one that returns false
    // must not have touched it; otherwise the next tag is read from the wrong position.
    BK_TRY(bool known, on(field, wire, r));
    if (!known) BK_CHECK(r.Skip(wire));
  }
  return Ok();
}

// A known field with the wrong wire type is an error and is not skipped like an unknown one. The
// types used here are 0 for varints and 2 for length-prefixed bytes.
Status Want(std::uint32_t wire, std::uint32_t expected) {
  if (wire != expected) return Fail(ErrProtoInvalid());
  return Ok();
}

Result<Domain_Attribute> DecodeAttribute(Bytes data) {
  Domain_Attribute a;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    switch (f) {
      case 1: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        a.key = AsString(b);
        return true;
      }
      case 2: {
        BK_CHECK(Want(w, 0));
        BK_TRY(auto v, r.Varint());
        // Fields 2 and 3 are alternatives, and the later one in the input decides the case. With
        // field 2 and then field 3 present, the case ends as kIntValue.
        a.typed_value_case = Domain_Attribute::TypedValueCase::kBoolValue;
        a.bool_value = v != 0;
        return true;
      }
      case 3: {
        BK_CHECK(Want(w, 0));
        BK_TRY(auto v, r.Varint());
        a.typed_value_case = Domain_Attribute::TypedValueCase::kIntValue;
        // Negative numbers travel as their 64-bit two's complement, which this cast turns back
        // into a signed value.
        a.int_value = static_cast<std::int64_t>(v);
        return true;
      }
      default:
        return false;
    }
  }));
  return a;
}

Result<Domain> DecodeDomain(Bytes data) {
  Domain d;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    switch (f) {
      case 1: {
        BK_CHECK(Want(w, 0));
        BK_TRY(auto v, r.Varint());
        // Keeps the low 32 bits, so a sign-extended -1 comes back as -1. Unknown types are kept as
        // numbers and left to the matcher builders.
        d.type = static_cast<std::int32_t>(v);
        return true;
      }
      case 2: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        d.value = AsString(b);
        return true;
      }
      case 3: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        BK_TRY(auto a, DecodeAttribute(b));
        d.attribute.push_back(std::move(a));
        return true;
      }
      default:
        return false;
    }
  }));
  return d;
}

Result<CIDR> DecodeCIDR(Bytes data) {
  CIDR c;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    switch (f) {
      case 1: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        // Raw address bytes of whatever length; NewGeoIPMatcher insists on 4 or 16.
        c.ip = AsString(b);
        return true;
      }
      case 2: {
        BK_CHECK(Want(w, 0));
        BK_TRY(auto v, r.Varint());
        c.prefix = static_cast<std::uint32_t>(v);
        return true;
      }
      default:
        return false;
    }
  }));
  return c;
}

void EncodeDomain(std::string& out, const Domain& d) {
  if (d.type != 0) {
    PutTag(out, 1, 0);
    // Widened through int64 so that a negative type is sign-extended, the way protobuf writes
    // negative enum values.
    PutVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(d.type)));
  }
  if (!d.value.empty()) PutBytes(out, 2, d.value);
  for (const auto& a : d.attribute) {
    std::string inner;
    if (!a.key.empty()) PutBytes(inner, 1, a.key);
    // Tests the case and not the value: a false or a 0 that was set is still written, so it can be
    // told apart from no value at all.
    if (a.typed_value_case == Domain_Attribute::TypedValueCase::kBoolValue) {
      PutTag(inner, 2, 0);
      PutVarint(inner, a.bool_value ? 1 : 0);
    } else if (a.typed_value_case == Domain_Attribute::TypedValueCase::kIntValue) {
      PutTag(inner, 3, 0);
      PutVarint(inner, static_cast<std::uint64_t>(a.int_value));
    }
    // Written even when inner is empty, so the number of attributes survives a round trip.
    PutBytes(out, 3, inner);
  }
}

}  // namespace

// A type without a name is returned as its decimal number, for use in error messages.
std::string DomainTypeName(std::int32_t type) {
  switch (type) {
    case Domain::Plain:
      return "Plain";
    case Domain::Regex:
      return "Regex";
    case Domain::Domain_:
      return "Domain";
    case Domain::Full:
      return "Full";
    default:
      return std::to_string(type);
  }
}

// Serves both paths of the loader: the bytes of one entry found by the streaming search, and each
// entry of a full list. Fields may come in any order, and of a repeated country code the last one
// stays.
Result<GeoIP> DecodeGeoIP(Bytes data) {
  GeoIP g;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    switch (f) {
      case 1: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        g.country_code = AsString(b);
        return true;
      }
      case 2: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        BK_TRY(auto c, DecodeCIDR(b));
        g.cidr.push_back(std::move(c));
        return true;
      }
      case 3: {
        BK_CHECK(Want(w, 0));
        BK_TRY(auto v, r.Varint());
        // Any non-zero varint counts as true.
        g.reverse_match = v != 0;
        return true;
      }
      default:
        return false;
    }
  }));
  return g;
}

Result<GeoSite> DecodeGeoSite(Bytes data) {
  GeoSite g;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    switch (f) {
      case 1: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        g.country_code = AsString(b);
        return true;
      }
      case 2: {
        BK_CHECK(Want(w, 2));
        BK_TRY(auto b, r.Bytes());
        // One malformed domain fails the whole site entry; there is no partial result.
        BK_TRY(auto d, DecodeDomain(b));
        g.domain.push_back(std::move(d));
        return true;
      }
      default:
        return false;
    }
  }));
  return g;
}

Result<GeoIPList> DecodeGeoIPList(Bytes data) {
  GeoIPList l;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    // Entries are the only field known at this level. Other fields are skipped, so added ones
    // don't break the read.
    if (f != 1) return false;
    BK_CHECK(Want(w, 2));
    BK_TRY(auto b, r.Bytes());
    BK_TRY(auto e, DecodeGeoIP(b));
    l.entry.push_back(std::move(e));
    return true;
  }));
  return l;
}

Result<GeoSiteList> DecodeGeoSiteList(Bytes data) {
  GeoSiteList l;
  BK_CHECK(ForEachField(data, [&](std::uint32_t f, std::uint32_t w, ProtoReader& r) -> Result<bool> {
    if (f != 1) return false;
    BK_CHECK(Want(w, 2));
    BK_TRY(auto b, r.Bytes());
    BK_TRY(auto e, DecodeGeoSite(b));
    l.entry.push_back(std::move(e));
    return true;
  }));
  return l;
}

std::string Encode(const GeoIP& m) {
  std::string out;
  if (!m.country_code.empty()) PutBytes(out, 1, m.country_code);
  for (const auto& c : m.cidr) {
    // The CIDR is built apart because its length has to be written before its bytes.
    std::string inner;
    if (!c.ip.empty()) PutBytes(inner, 1, c.ip);
    // A /0 is written without a prefix field, following the protobuf rule for zero values.
    if (c.prefix != 0) {
      PutTag(inner, 2, 0);
      PutVarint(inner, c.prefix);
    }
    PutBytes(out, 2, inner);
  }
  if (m.reverse_match) {
    PutTag(out, 3, 0);
    PutVarint(out, 1);
  }
  return out;
}

std::string Encode(const GeoSite& m) {
  std::string out;
  if (!m.country_code.empty()) PutBytes(out, 1, m.country_code);
  for (const auto& d : m.domain) {
    std::string inner;
    EncodeDomain(inner, d);
    PutBytes(out, 2, inner);
  }
  return out;
}

std::string Encode(const GeoIPList& m) {
  std::string out;
  // An entry without content is still written, as a tag with length 0, so the list keeps its
  // number of entries.
  for (const auto& e : m.entry) PutBytes(out, 1, Encode(e));
  return out;
}

std::string Encode(const GeoSiteList& m) {
  std::string out;
  // Entries keep their order, which matters to lookups that take the first matching code.
  for (const auto& e : m.entry) PutBytes(out, 1, Encode(e));
  return out;
}

}  // namespace bk::component::geodata::router
