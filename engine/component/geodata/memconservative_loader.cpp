/*
 * Loads one geo list by streaming through the file, and reads the whole file only when the search
 * reports a damaged or unusual layout. The two ByPath methods pass Load their message words and
 * two decoders, one for a single entry's bytes and one that searches a full list. Load tries
 * Decode first, then the fallback, and wraps each failure with the file name. The class keeps no
 * state between calls.
 */
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/read_file.h"
#include "engine/log/log.h"

namespace bk::component::geodata {

namespace {

router::Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A missing code or a failed open is not in this set, so those end the load without a second read.
bool FallsBack(const Error& e) {
  return e == ErrFailedToReadBytes() || e == ErrFailedToReadExpectedLenBytes() || e == ErrInvalidGeodataFile() ||
         e == ErrInvalidGeodataVarInt();
}

class memConservativeLoader final : public LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadIPByBytes");
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view, std::string_view) override {
    return Fail("memConservative do not support LoadSiteByBytes");
  }

  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view file, std::string_view code) override {
    return Load<router::CIDR>(file, code, "country code", "geoip", [](router::Bytes b) -> Result<std::vector<router::CIDR>> {
      BK_TRY(auto m, router::DecodeGeoIP(b));
      // The explicit move matters: a member of a local is not moved implicitly on return, so the
      // list would be copied.
      return std::move(m.cidr);
    }, [](router::Bytes all, std::string_view want) -> Result<std::optional<std::vector<router::CIDR>>> {
      BK_TRY(auto list, router::DecodeGeoIPList(all));
      for (auto& e : list.entry) {
        // The first entry with a matching code wins; later ones with the same code are not merged
        // in.
        if (EqualFoldASCII(e.country_code, want)) return std::optional(std::move(e.cidr));
      }
      // An empty optional means the file decoded well but lacks the code, which Load reports as
      // not found and keeps apart from a decode error.
      return std::optional<std::vector<router::CIDR>>();
    });
  }

  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
    return Load<router::Domain>(file, list, "list", "geosite", [](router::Bytes b) -> Result<std::vector<router::Domain>> {
      BK_TRY(auto m, router::DecodeGeoSite(b));
      return std::move(m.domain);
    }, [](router::Bytes all, std::string_view want) -> Result<std::optional<std::vector<router::Domain>>> {
      BK_TRY(auto sites, router::DecodeGeoSiteList(all));
      for (auto& e : sites.entry) {
        if (EqualFoldASCII(e.country_code, want)) return std::optional(std::move(e.domain));
      }
      return std::optional<std::vector<router::Domain>>();
    });
  }

 private:
  // Every buffer of the search and the decode is a local here, so only the
  // returned list outlives the call.
  template <class T, class One, class All>
  static Result<std::vector<T>> Load(std::string_view file, std::string_view code, std::string_view what,
                                     std::string_view kind, One decode_one, All decode_all) {
    const std::string path = HomeFile(file);
    // Keeps the original error as the cause, so its identity is not lost in the text.
    auto wrap = [&](const Error& e) {
      return Fail(Error::WithCause(fmt::format("failed to decode geodata file: {}, base error: {}", file, e.Message()), e));
    };
    auto not_found = [&]() { return Error(fmt::format("{} {} not found in {}", what, code, file)); };
    auto entry = Decode(path, code);
    if (entry) {
      // The decoder gets a view into entry, which has to stay alive until the items are built.
      auto items = decode_one(AsBytes(*entry));
      if (!items) return wrap(items.error());
      return std::move(*items);
    }
    // Tested before FallsBack, which is false for this error too; the order lets the message name
    // the code and the file, such as "list cn not found in GeoSite.dat".
    if (entry.error() == ErrCodeNotFound()) return wrap(not_found());
    if (!FallsBack(entry.error())) return wrap(entry.error());
    log::Warnln("failed to decode {} file: {}{}", kind, file, ", fallback to the original ReadFile method");
    auto contents = ReadWholeFile(path);
    if (!contents) return wrap(contents.error());
    auto found = decode_all(AsBytes(*contents), code);
    if (!found) return wrap(found.error());
    if (!*found) return wrap(not_found());
    // The first star opens the Result, the second the optional, both checked above.
    return std::move(**found);
  }
};

}  // namespace

std::unique_ptr<LoaderImplementation> NewMemConservativeLoader() { return std::make_unique<memConservativeLoader>(); }

}  // namespace bk::component::geodata
