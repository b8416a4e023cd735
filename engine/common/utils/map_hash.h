// A keyed 64-bit string hash under a per-process random seed, for spreading
// keys over queues and group members. Values differ between runs and never
// leave the process.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace bk::utils {

// The process hash seed: random, never zero, fixed for the process's life.
uint64_t ProcessHashSeed();

uint64_t MapHash(std::string_view text);

// An 8-byte identifier from some material: MapHash of it, least significant
// byte first.
std::array<uint8_t, 8> GlobalID(std::string_view material);

}  // namespace bk::utils
