// TCP congestion controllers; windows are in bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace bk::tun::stack {

class CongestionControl {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit CongestionControl(uint32_t mss) : mss_(mss), cwnd_(10 * mss) {}
  virtual ~CongestionControl() = default;

  // New data acknowledged outside loss recovery.
  virtual void OnAck(uint32_t acked, Time now, std::chrono::microseconds srtt) = 0;
  // Fast retransmit: loss detected with inflight bytes outstanding.
  virtual void OnLoss(uint32_t inflight, Time now) = 0;
  // Retransmission time-out.
  virtual void OnTimeout(uint32_t inflight, Time now) = 0;
  void OnRecoveryExit() { cwnd_ = std::max(ssthresh_, 2 * mss_); }

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  void set_mss(uint32_t mss) { mss_ = mss; }

 protected:
  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;
};

// "reno" or "cubic" (the default for any other name).
std::unique_ptr<CongestionControl> MakeCongestionControl(std::string_view name, uint32_t mss);

}  // namespace bk::tun::stack
