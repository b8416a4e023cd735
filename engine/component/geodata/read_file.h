// Whole-file reads for the geo loaders.
#pragma once

#include "engine/common/errors/error.h"

#include <string>
#include <string_view>

namespace bk::component::geodata {

Result<std::string> ReadWholeFile(const std::string& path);
// The path of a file name in the engine's home directory.
std::string HomeFile(std::string_view file);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace bk::component::geodata
