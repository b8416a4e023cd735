// Whole-file replacement: readers see the old or the new content.
#pragma once

#include "engine/common/errors/error.h"

#include <string>
#include <string_view>

namespace bk::component::resource {

// Writes data to a temporary file beside path and renames it over path.
// create_dirs makes missing parent folders (0755); mode is before umask.
Status SafeWrite(const std::string& path, std::string_view data, unsigned mode, bool create_dirs);

}  // namespace bk::component::resource
