// Edge counters for libFuzzer when the targets are built with g++'s
// -fsanitize-coverage=trace-pc: every instrumented edge bumps a counter
// picked by a hash of its return address.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
alignas(64) std::uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  ++counters[(pc * 0x9E3779B97F4A7C15ull >> 48) & (kCounters - 1)];
}
