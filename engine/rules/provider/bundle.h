// Files inside the prepackaged rule-set archive ("BundleKRS.7z" in the home
// directory, found in any letter case).
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bk::rules::provider {

// One entry, read whole.
struct BundleEntry {
  std::string data;
  SysTime mod_time;
};

// Opens the entry anew on every call.
using BundleFile = std::function<Result<BundleEntry>()>;

// Entries larger than this are refused; settable for tests.
void SetBundleEntryLimit(std::uint64_t bytes);

// Empty for an empty path.
BundleFile MakeBundleFile(std::string path);

// path is slash-separated from the archive's root, with no leading slash
// and no "." or ".." elements.
Result<BundleEntry> OpenBundle(std::string_view path);

// The same on an archive given by its file path.
Result<BundleEntry> OpenBundleAt(const std::string& archive, std::string_view path);

}  // namespace bk::rules::provider
