// Replaces the geo databases with fresh downloads and makes the engine use
// them without a restart. A body replaces a live file only when the answer
// was 2xx and the body opens as the database it claims to be.
#pragma once

#include "engine/common/errors/error.h"

#include <string>

namespace bk::component::updater {

// Conditional updates of the live files: nothing happens when the body's
// digest equals the live file's.
Status UpdateMMDB();
Status UpdateASN();
Status UpdateGeoIp();
Status UpdateGeoSite();

// The updates the current configuration uses, side by side; one run at a
// time ("GEO database is updating, skip").
Status UpdateGeoDatabases();

// Unconditional downloads to path (the parent folder must exist).
Status UpdateMMDBWithPath(const std::string& path);
Status UpdateASNWithPath(const std::string& path);
Status UpdateGeoSiteWithPath(const std::string& path);

}  // namespace bk::component::updater
