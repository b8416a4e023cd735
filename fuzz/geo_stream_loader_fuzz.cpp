// Runs both list loaders over arbitrary file contents.
#include "engine/component/geodata/loader.h"
#include "engine/constant/path.h"

#include <unistd.h>

#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Runs once per process, so all inputs share one directory. Setting it as the home directory
  // lets the loaders find the file by its relative name.
  static const std::string home = [] {
    char tmpl[] = "/tmp/geo-fuzz-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    bk::constant::SetHomeDir(dir);
    return dir;
  }();
  {
    // The enclosing block closes the stream, which flushes the bytes before the loaders open the
    // file.
    std::ofstream f(home + "/GeoIP.dat", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* name : {"memconservative", "standard"}) {
    auto loader = bk::component::geodata::GetGeoDataLoader(name);
    (void)(*loader)->LoadIPByPath("GeoIP.dat", "cn");
    (void)(*loader)->LoadSiteByPath("GeoIP.dat", "cn");
  }
  return 0;
}
