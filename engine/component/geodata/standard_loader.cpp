/*
 * Loads one named entry from a GeoIP or GeoSite list, given as bytes or as a file. The path
 * methods read the whole file and hand it to the bytes methods, which decode the complete list and
 * scan it for the name. The loader keeps no state between calls, so each call decodes again.
 */
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/read_file.h"

namespace bk::component::geodata {

namespace {

router::Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class standardLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view contents, std::string_view code) override {
    BK_TRY(auto list, router::DecodeGeoIPList(AsBytes(contents)));
    for (auto& e : list.entry) {
      // The first entry whose name matches without regard to ASCII case wins. Its ranges can be
      // moved out because the decoded list is local. An entry with no ranges gives an empty
      // vector, not an error.
      if (EqualFoldASCII(e.country_code, code)) return std::move(e.cidr);
    }
    return Failf("country {} not found", code);
  }

  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view code) override {
    auto contents = ReadWholeFile(HomeFile(file));
    // The message names the file as the caller gave it, not the path HomeFile produced.
    if (!contents) return Failf("failed to open file: {}, base error: {}", file, contents.error().Message());
    return LoadIPByBytes(*contents, code);
  }

  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view contents, std::string_view list) override {
    BK_TRY(auto sites, router::DecodeGeoSiteList(AsBytes(contents)));
    for (auto& e : sites.entry) {
      if (EqualFoldASCII(e.country_code, list)) return std::move(e.domain);
    }
    return Failf("list {} not found", list);
  }

  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    auto contents = ReadWholeFile(HomeFile(file));
    if (!contents) return Failf("failed to open file: {}, base error: {}", file, contents.error().Message());
    return LoadSiteByBytes(*contents, list);
  }
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewStandardLoader() { return std::make_unique<standardLoader>(); }

}  // namespace bk::component::geodata
