#pragma once

namespace bk::constant {

// The engine's identity texts.
inline constexpr const char* EngineName = "kovrin";
inline constexpr const char* EngineVersion = "1.19.34";

}  // namespace bk::constant
