/*
 * Downloads geo databases, checks that each body opens as its database, writes it to disk and has
 * the engine reload or drop what it held. Conditional serves the live files and stops early when
 * the digest is unchanged; WithPath writes to a path the caller names and makes no such
 * comparison. UpdateGeoDatabases starts the conditional updates that are in use on separate
 * threads, and g_running keeps two such runs from overlapping. The single updates don't look at
 * that flag.
 */
#include "engine/component/updater/geo_updater.h"

#include "engine/common/utils/hash.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/state.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/updater/download.h"
#include "engine/component/resource/safe_write.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

namespace bk::component::updater {
namespace {

std::atomic<bool> g_running{false};

enum class Db { MMDB, ASN, GeoIP, GeoSite };

const char* Name(Db db) {
  switch (db) {
    case Db::MMDB:
      return "MMDB";
    case Db::ASN:
      return "ASN";
    case Db::GeoIP:
      return "GeoIP";
    case Db::GeoSite:
      return "GeoSite";
  }
  return "";
}

std::string Url(Db db) {
  auto& s = geodata::TheState();
  // The lock covers only the copying of the address, so it isn't held during the download.
  std::lock_guard lock(s.settingsMu);
  switch (db) {
    case Db::MMDB:
      return s.mmdbUrl;
    case Db::ASN:
      return s.asnUrl;
    case Db::GeoIP:
      return s.geoIpUrl;
    case Db::GeoSite:
      return s.geoSiteUrl;
  }
  return {};
}

std::string LivePath(Db db) {
  const auto& p = constant::Path();
  switch (db) {
    case Db::MMDB:
      return p.MMDB();
    case Db::ASN:
      return p.ASN();
    case Db::GeoIP:
      return p.GeoIP();
    case Db::GeoSite:
      return p.GeoSite();
  }
  return {};
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives nullopt, which stays distinct from an empty file.
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens body as the database; the text of a failure goes into the message.
Status Verify(Db db, const std::string& body) {
  if (db == Db::MMDB || db == Db::ASN) {
    // The reader opens files, so the body is checked from a private copy.
    char tmpl[] = "/tmp/bk-mmdb-verify-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return Fail("can't create a file to verify the download");
    ::close(fd);
    // Copied after mkstemp, which replaces the X characters in tmpl with the real name.
    const std::string tmp = tmpl;
    std::ofstream(tmp, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    auto db_file = mmdb::Database::Open(tmp);
    ::unlink(tmp.c_str());
    // The result is looked at only after the temporary file is unlinked, so the copy goes away on
    // success and on failure.
    if (!db_file) return Fail(db_file.error());
    return Ok();
  }
  BK_TRY(auto loader, geodata::GetGeoDataLoader("standard"));
  if (db == Db::GeoIP) {
    // Loading the "cn" list is the test: a body that can't be parsed, or that has no such list, is
    // refused.
    BK_TRY(auto cidrs, loader->LoadIPByBytes(body, "cn"));
    (void)cidrs;
  } else {
    BK_TRY(auto sites, loader->LoadSiteByBytes(body, "cn"));
    (void)sites;
  }
  return Ok();
}

void AfterWrite(Db db) {
  switch (db) {
    case Db::MMDB:
      mmdb::ReloadIP();
      break;
    case Db::ASN:
      mmdb::ReloadASN();
      break;
    case Db::GeoIP:
      geodata::ClearGeoIPCache();
      break;
    case Db::GeoSite:
      geodata::ClearGeoSiteCache();
      break;
  }
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

Status Conditional(Db db) {
  const std::string name = Name(db);
  const std::string path = LivePath(db);
  utils::HashType old;
  // A missing live file isn't an error; old then keeps its default value and the first download
  // can go ahead.
  if (auto live = ReadFile(path)) old = utils::MakeHash(*live);
  auto answer = Get(Url(db));
  if (!answer) return Fail(Error::Wrap(fmt::format("can't download {} database file", name), answer.error()));
  if (!Is2xx(answer->status)) {
    return Fail(fmt::format("can't download {} database file: unexpected status {}", name, answer->status));
  }
  const std::string body = std::move(answer->body);
  // Compared before the body is verified, so a body equal to the live file counts as success
  // without being opened, whatever it holds.
  if (utils::MakeHash(body).Equal(old)) return Ok();
  if (body.empty()) return Failf("can't download {} database file: no data", name);
  if (auto st = Verify(db, body); !st) return Failf("invalid {} database file: {}", name, st.error().Message());
  auto written = resource::SafeWrite(path, body, 0666, true);
  // Runs before the write result is examined, so the reload or cache clearing happens after a
  // failed save too.
  AfterWrite(db);
  if (!written) return Fail(Error::Wrap(fmt::format("can't save {} database file", name), written.error()));
  return Ok();
}

Status WithPath(Db db, const std::string& path) {
  const std::string name = Name(db);
  auto answer = Get(Url(db));
  if (!answer) {
    // For the two mmdb kinds the reload is run on every way out of this function, failures
    // included. GeoSite has no such step here.
    if (db == Db::MMDB || db == Db::ASN) AfterWrite(db);
    return Fail(Error::Wrap(fmt::format("can't download {} database file", name), answer.error()));
  }
  Status st = Verify(db, answer->body);
  // The status is judged after the body, so an HTML error page is reported as a body that doesn't
  // open. Only a body that verifies gets the status message.
  if (st && !Is2xx(answer->status)) st = Fail(fmt::format("unexpected status {}", answer->status));
  if (!st) {
    if (db == Db::MMDB || db == Db::ASN) AfterWrite(db);
    return Failf("invalid {} database file: {}", name, st.error().Message());
  }
  auto written = resource::SafeWrite(path, answer->body, 0644, false);
  if (db == Db::MMDB || db == Db::ASN) AfterWrite(db);
  if (!written) return Fail(Error::Wrap(fmt::format("can't save {} database file", name), written.error()));
  return Ok();
}

}  // namespace

Status UpdateMMDB() { return Conditional(Db::MMDB); }
Status UpdateASN() { return Conditional(Db::ASN); }
Status UpdateGeoIp() { return Conditional(Db::GeoIP); }
Status UpdateGeoSite() { return Conditional(Db::GeoSite); }

Status UpdateMMDBWithPath(const std::string& path) { return WithPath(Db::MMDB, path); }
Status UpdateASNWithPath(const std::string& path) { return WithPath(Db::ASN, path); }
Status UpdateGeoSiteWithPath(const std::string& path) { return WithPath(Db::GeoSite, path); }

Status UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // just one continues. It must come before clear is created, or a refused call would reset the
  // flag of the run in progress.
  if (g_running.exchange(true)) return Fail("GEO database is updating, skip");
  struct Clear {
    ~Clear() { g_running.store(false); }
  } clear;
  log::Infoln("[GEO] Updating GEO database");
  // Declared after clear and so destroyed before it: if an exception leaves the function, the
  // futures wait for their threads before the flag is released.
  std::vector<std::future<Status>> runs;
  if (geodata::GeoIPInUse()) {
    // Geodata mode decides which kind of IP database is refreshed, the GeoIP list or the MMDB
    // file.
    runs.push_back(std::async(std::launch::async, geodata::GeodataMode() ? UpdateGeoIp : UpdateMMDB));
  }
  if (geodata::ASNInUse()) runs.push_back(std::async(std::launch::async, UpdateASN));
  if (geodata::GeoSiteInUse()) runs.push_back(std::async(std::launch::async, UpdateGeoSite));
  Status first = Ok();
  for (auto& r : runs) {
    Status st = r.get();
    // Each future is waited for even after a failure. The error kept is the first in the order the
    // runs were started, not the first to occur.
    if (!st && first) first = std::move(st);
  }
  if (!first) {
    log::Errorln("[GEO] update GEO database error: {}", first.error().Message());
    return first;
  }
  return Ok();
}

}  // namespace bk::component::updater
