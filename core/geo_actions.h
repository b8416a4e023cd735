// "getCountryCode" and "getIpGeo": country, ASN and city of an address.
#pragma once

#include "core/citydb.h"

namespace bk::core {

// The city database of the home directory ("bkcity.bin").
CityDatabase& cityDatabase();

void installGeoHandlers();

}  // namespace bk::core
