// Opens damaged MaxMind DB files and looks addresses up. The input edits a
// small valid database (pairs of a 16-bit position and a byte), so the
// reader sees files that are nearly right; the input as a whole file is
// tried too.
#include "engine/component/mmdb/reader.h"
#include "engine/component/mmdb/test_writer.h"

#include <unistd.h>

#include <fstream>
#include <string>

using namespace bk::component::mmdb;

namespace {

std::string TempPath() {
  char tmpl[] = "/tmp/geo-fuzz-mmdb-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  return tmpl;
}

void Probe(const std::string& path, const std::string& bytes) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto db = Database::Open(path);
  if (!db) return;
  IPReader ip(*db, std::nullopt);
  ASNReader asn(*db, std::nullopt);
  for (const char* a : {"1.2.3.4", "8.8.8.8", "9.9.9.9", "::1", "2001:db8::1"}) {
    auto addr = *bk::net::IpAddr::Parse(a);
    (void)ip.LookupCode(addr);
    (void)asn.LookupASN(addr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using testing::Value;
  static const std::string path = TempPath();
  static const std::string base = testing::BuildMmdb(
      "Ivex-geoip0",
      {{*bk::net::IpAddr::Parse("1.2.3.0"), 24, Value::Map({{"country", Value::Map({{"iso_code", Value::Str("US")}})}})},
       {*bk::net::IpAddr::Parse("9.9.9.0"), 24, Value::Array({Value::Str("hk"), Value::U32(7)})},
       {*bk::net::IpAddr::Parse("2001:db8::"), 32, Value::Str("de")}});
  std::string edited = base;
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    edited[((std::size_t{data[i]} << 8) | data[i + 1]) % edited.size()] = static_cast<char>(data[i + 2]);
  }
  Probe(path, edited);
  Probe(path, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
