/*
 * Implements two ways of sizing the TCP send window, Reno and CUBIC, behind one interface. Both
 * grow quickly while the window is below ssthresh_ and slowly above it, and both cut it on loss.
 * The factory at the end picks one by name, and the shared window fields live in the base class.
 */
#include "engine/listener/tun/stack/congestion.h"

#include <algorithm>
#include <cmath>

namespace bk::tun::stack {

namespace {

constexpr uint32_t kMaxCwnd = 64u << 20;

class Reno : public CongestionControl {
 public:
  using CongestionControl::CongestionControl;
  // ssthresh_ starts at the largest value, so a new connection begins in the fast-growing branch.
  void OnAck(uint32_t acked, Time, std::chrono::microseconds) override {
    if (cwnd_ < ssthresh_) {
      // Appropriate byte counting with L = 2 segments.
      cwnd_ += std::min(acked, 2 * mss_);
    } else {
      // Adds one segment per window of acknowledged bytes: with a 10000-byte window and 1000-byte
      // segments, ten full acknowledgements raise it to 11000.
      acc_ += acked;
      if (acc_ >= cwnd_) {
        acc_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
    cwnd_ = std::min(cwnd_, kMaxCwnd);
  }
  void OnLoss(uint32_t inflight, Time) override {
    ssthresh_ = std::max(inflight / 2, 2 * mss_);
    cwnd_ = ssthresh_;
    acc_ = 0;
  }
  void OnTimeout(uint32_t inflight, Time) override {
    ssthresh_ = std::max(inflight / 2, 2 * mss_);
    // Restarts from one segment and grows fast again up to the halved threshold, whereas OnLoss
    // resumes at the threshold.
    cwnd_ = mss_;
    acc_ = 0;
  }

 private:
  uint32_t acc_ = 0;
};

// CUBIC as in RFC 8312, with its TCP-friendly region.
class Cubic : public CongestionControl {
 public:
  using CongestionControl::CongestionControl;
  void OnAck(uint32_t acked, Time now, std::chrono::microseconds srtt) override {
    if (cwnd_ < ssthresh_) {
      cwnd_ = std::min(cwnd_ + std::min(acked, 2 * mss_), kMaxCwnd);
      return;
    }
    if (!epoch_started_) {
      epoch_started_ = true;
      epoch_ = now;
      double w = double(cwnd_) / mss_;
      if (w < w_max_) {
        // k_ is the time in seconds to climb back to the old peak. For a peak of 100 segments and
        // a window of 70 it is the cube root of 75, about 4.2.
        k_ = std::cbrt((w_max_ - w) / kC);
        origin_ = w_max_;
      } else {
        k_ = 0;
        origin_ = w;
      }
      w_est_ = w;
    }
    // The round trip counts as at least 1 ms, and adding it to t aims for the window wanted one
    // round trip ahead.
    double rtt = std::max(srtt.count(), int64_t(1000)) / 1e6;
    double t = std::chrono::duration<double>(now - epoch_).count() + rtt;
    double target = origin_ + kC * std::pow(t - k_, 3);
    double w = double(cwnd_) / mss_;
    // Estimates what Reno-style growth would have reached, about 0.53 segments per acknowledged
    // window, as a floor for the target.
    w_est_ += 3 * (1 - kBeta) / (1 + kBeta) * (double(acked) / mss_) / w;
    target = std::max(target, w_est_);
    if (target > w) {
      // Spreads the gap over one window of acknowledgements, so acknowledging all w segments at
      // this rate closes it.
      double inc = (target - w) / w * (double(acked) / mss_);
      acc_ += inc * mss_;
    } else {
      acc_ += 0.01 * acked;  // at the plateau: grow very slowly
    }
    if (acc_ >= 1) {
      // Only whole bytes move into the window; the fraction waits in acc_ so small steps are not
      // lost.
      uint32_t add = static_cast<uint32_t>(acc_);
      acc_ -= add;
      cwnd_ = std::min(cwnd_ + add, kMaxCwnd);
    }
  }
  void OnLoss(uint32_t inflight, Time) override {
    // A loss at 80 segments after a peak of 100 records 80 * 1.7 / 2 = 68 as the new peak, not 80.
    double w = double(std::max(cwnd_, inflight)) / mss_;
    // Fast convergence: release bandwidth when the peak keeps shrinking.
    w_max_ = (w < w_max_) ? w * (1 + kBeta) / 2 : w;
    ssthresh_ = std::max(static_cast<uint32_t>(cwnd_ * kBeta), 2 * mss_);
    cwnd_ = ssthresh_;
    // The next OnAck above the threshold starts a new curve from the reduced window.
    epoch_started_ = false;
    acc_ = 0;
  }
  void OnTimeout(uint32_t inflight, Time now) override {
    // Must run before the window drops to one segment, because it derives the peak and threshold
    // from the old window.
    OnLoss(inflight, now);
    cwnd_ = mss_;
  }

 private:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  bool epoch_started_ = false;
  Time epoch_{};
  double w_max_ = 0;
  double k_ = 0;
  double origin_ = 0;
  double w_est_ = 0;
  double acc_ = 0;
};

}  // namespace

std::unique_ptr<CongestionControl> MakeCongestionControl(std::string_view name, uint32_t mss) {
  if (name == "reno" || name == "newreno") return std::make_unique<Reno>(mss);
  return std::make_unique<Cubic>(mss);
}

}  // namespace bk::tun::stack
