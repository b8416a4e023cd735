/*
 * Holds the process-wide geodata settings and gets the GeoSite, GeoIP, MMDB and ASN files ready
 * for use. Setters and getters go through Write and Read, which lock settingsMu for one field at a
 * time. An Init call marks its data as in use, takes that data's own mutex, downloads a missing
 * file, checks it, and replaces it if the check fails. A passed check is remembered in State, so a
 * later call with the file still there costs little more than a stat. The downloader must be set
 * before an Init call that has to fetch something.
 */
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/state.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bk::component::geodata {

// Built on the first call, and C++ makes that first call thread-safe, so code running during
// static initialization can use it too.
State& TheState() {
  static State s;
  return s;
}

namespace {

// The field is picked by a pointer to member. The copy is made before the lock guard is destroyed,
// so callers can go on using the value without settingsMu.
template <class T>
T Read(T State::*field) {
  auto& s = TheState();
  std::lock_guard lock(s.settingsMu);
  return s.*field;
}

template <class T>
void Write(T State::*field, T v) {
  auto& s = TheState();
  std::lock_guard lock(s.settingsMu);
  s.*field = std::move(v);
}

// A failed stat of whatever kind, for example a directory without search permission, counts as a
// missing file and leads the callers to a download.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Works on a copy of the downloader, so settingsMu is not held during the transfer and setters
// don't wait for it. An empty function gives an error here, where calling it would throw.
Status DownloadToPath(const std::string& url, const std::string& path) {
  Downloader d = Read(&State::downloader);
  if (!d) return Fail("no HTTP client for downloads");
  return d(url, path);
}

// ENOENT counts as success, because the wanted state, no file at that path, already holds.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FileError("remove", path, errno));
  return Ok();
}

// The shared steps of the two list files.
struct ListFile {
  const char* name;  // "GeoSite.dat"
  // Pointers to members, so the path and the URL are looked up when InitList runs and not when the
  // struct is filled in.
  std::string (constant::path::*path)() const;
  std::string State::*url;
  constant::FileNameValue* file_name;
};

// The caller must hold the mutex of the list, since both callbacks touch plain State fields. With
// no file, the call downloads, clears the flag, runs Verify and sets the flag; the next call finds
// the file and the flag and returns at once.
Status InitList(const ListFile& f, const std::function<bool()>& verified, const std::function<void(bool)>& set_verified) {
  const std::string path = (constant::Path().*f.path)();
  const std::string url = Read(f.url);
  if (!Exists(path)) {
    log::Infoln("Can't find {}, start download", f.name);
    if (auto st = DownloadToPath(url, path); !st) return Failf("can't download {}: {}", f.name, st.error().Message());
    log::Infoln("Download {} finish", f.name);
    // A result remembered for an earlier file at this path says nothing about the one just
    // fetched.
    set_verified(false);
  }
  if (!verified()) {
    if (auto st = Verify(f.file_name->Load()); !st) {
      log::Warnln("{} invalid, remove and download: {}", f.name, st.error().Message());
      if (auto rm = Remove(path); !rm) return Failf("can't remove invalid {}: {}", f.name, rm.error().Message());
      if (auto dl = DownloadToPath(url, path); !dl) return Failf("can't download {}: {}", f.name, dl.error().Message());
    }
    // The failure paths above return before this line, so the flag stays false and the next call
    // checks again.
    set_verified(true);
  }
  return Ok();
}

}  // namespace

void SetGeodataMode(bool on) { Write(&State::geodataMode, on); }
bool GeodataMode() { return Read(&State::geodataMode); }
void SetLoader(std::string name) { Write(&State::loader, std::move(name)); }
std::string LoaderName() { return Read(&State::loader); }
// Names other than "mph" are stored as "succinct", so a misspelt name selects that matcher and
// raises no error.
void SetSiteMatcher(std::string name) { Write(&State::siteMatcher, name == "mph" ? std::string("mph") : std::string("succinct")); }
std::string SiteMatcher() { return Read(&State::siteMatcher); }
void SetGeoIpUrl(std::string url) { Write(&State::geoIpUrl, std::move(url)); }
void SetMmdbUrl(std::string url) { Write(&State::mmdbUrl, std::move(url)); }
void SetGeoSiteUrl(std::string url) { Write(&State::geoSiteUrl, std::move(url)); }
void SetASNUrl(std::string url) { Write(&State::asnUrl, std::move(url)); }
void SetDownloader(Downloader d) { Write(&State::downloader, std::move(d)); }

// These flags are read without the Init mutexes, so a query doesn't wait for a running download.
bool GeoSiteInUse() { return TheState().geoSiteInUse.load(); }
bool GeoIPInUse() { return TheState().geoIpInUse.load(); }
bool ASNInUse() { return TheState().asnInUse.load(); }

Status InitGeoSite() {
  auto& s = TheState();
  // Set before the lock and kept when the steps below fail: it records that the data was asked
  // for, not that it is ready.
  s.geoSiteInUse.store(true);
  // Held across the download, so a second caller waits and then finds the file in place.
  // settingsMu is taken inside this lock, so code holding settingsMu must not call an Init
  // function.
  std::lock_guard lock(s.geoSiteMu);
  return InitList({"GeoSite.dat", &constant::path::GeoSite, &State::geoSiteUrl, &constant::GeoSiteFileName},
                  [&] { return s.geoSiteVerified; }, [&](bool v) { s.geoSiteVerified = v; });
}

Status InitGeoIP() {
  auto& s = TheState();
  s.geoIpInUse.store(true);
  std::lock_guard lock(s.geoIpMu);
  if (GeodataMode()) {
    // geoIpState is 1 after GeoIP.dat passed, 2 after the MMDB passed and 0 before either. One
    // value serves both modes, so going from .dat to MMDB and back moves it 1, 2, 1 and checks the
    // file again at each switch.
    return InitList({"GeoIP.dat", &constant::path::GeoIP, &State::geoIpUrl, &constant::GeoIPFileName},
                    [&] { return s.geoIpState == 1; }, [&](bool v) { s.geoIpState = v ? 1 : 0; });
  }
  const std::string path = constant::Path().MMDB();
  const std::string url = Read(&State::mmdbUrl);
  if (!Exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto st = DownloadToPath(url, path); !st) return Failf("can't download MMDB: {}", st.error().Message());
  }
  if (s.geoIpState != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto rm = Remove(path); !rm) return Failf("can't remove invalid MMDB: {}", rm.error().Message());
      if (auto dl = DownloadToPath(url, path); !dl) return Failf("can't download MMDB: {}", dl.error().Message());
    }
    s.geoIpState = 2;
  }
  return Ok();
}

Status InitASN() {
  auto& s = TheState();
  s.asnInUse.store(true);
  // Follows the steps of InitList, but the check is mmdb::Verify on the full path, not Verify on a
  // file name.
  std::lock_guard lock(s.asnMu);
  const std::string path = constant::Path().ASN();
  const std::string url = Read(&State::asnUrl);
  if (!Exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto st = DownloadToPath(url, path); !st) return Failf("can't download ASN.mmdb: {}", st.error().Message());
    log::Infoln("Download ASN.mmdb finish");
    s.asnVerified = false;
  }
  if (!s.asnVerified) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto rm = Remove(path); !rm) return Failf("can't remove invalid ASN: {}", rm.error().Message());
      if (auto dl = DownloadToPath(url, path); !dl) return Failf("can't download ASN: {}", dl.error().Message());
    }
    s.asnVerified = true;
  }
  return Ok();
}

void ResetForTest() {
  auto& s = TheState();
  {
    // The inner block releases settingsMu before the caches are cleared, so those calls run
    // without it.
    std::lock_guard lock(s.settingsMu);
    s.geodataMode = false;
    s.loader = "memconservative";
    s.siteMatcher = "succinct";
    s.geoIpUrl = s.mmdbUrl = s.geoSiteUrl = s.asnUrl = "";
    s.downloader = nullptr;
  }
  s.geoSiteVerified = s.asnVerified = false;
  s.geoIpState = 0;
  ClearGeoSiteCache();
  ClearGeoIPCache();
}

}  // namespace bk::component::geodata
