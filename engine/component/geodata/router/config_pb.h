// Records of the GeoIP and GeoSite list files (one serialized GeoIPList or
// GeoSiteList each, proto3), with their decoders and encoders. The schema
// is config.proto beside this file.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bk::component::geodata::router {

struct Domain_Attribute {
  enum class TypedValueCase : std::uint8_t { kNone = 0, kBoolValue = 2, kIntValue = 3 };
  std::string key;
  TypedValueCase typed_value_case = TypedValueCase::kNone;
  bool bool_value = false;
  std::int64_t int_value = 0;
};

struct Domain {
  enum Type : std::int32_t { Plain = 0, Regex = 1, Domain_ = 2, Full = 3 };
  std::int32_t type = Plain;
  std::string value;
  std::vector<Domain_Attribute> attribute;
};

// "Plain", "Regex", "Domain", "Full", or the number for other values.
std::string DomainTypeName(std::int32_t type);

struct CIDR {
  std::string ip;  // 4 bytes IPv4, 16 bytes IPv6, network order
  std::uint32_t prefix = 0;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
};

struct GeoIPList {
  std::vector<GeoIP> entry;
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

struct GeoSiteList {
  std::vector<GeoSite> entry;
};

using Bytes = std::span<const std::uint8_t>;

Result<GeoIP> DecodeGeoIP(Bytes data);
Result<GeoIPList> DecodeGeoIPList(Bytes data);
Result<GeoSite> DecodeGeoSite(Bytes data);
Result<GeoSiteList> DecodeGeoSiteList(Bytes data);

// Fields in number order, default values left out.
std::string Encode(const GeoIP& m);
std::string Encode(const GeoIPList& m);
std::string Encode(const GeoSite& m);
std::string Encode(const GeoSiteList& m);

}  // namespace bk::component::geodata::router
