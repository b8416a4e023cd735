// One ICMP echo flow: answered locally or forwarded through the handler's
// route, and forgotten after the ICMP idle time.
#pragma once

#include "engine/listener/tun/stack/stack_core.h"

namespace bk::tun::stack {

class EchoSession : public TimerClient {
 public:
  EchoSession(StackCore& core, const EchoFlow& flow, std::unique_ptr<EchoRoute> route)
      : core_(core), flow_(flow), route_(std::move(route)) {}

  void Request(uint16_t seq, std::span<const uint8_t> data);
  void OnTimer(SteadyTime now) override;

 private:
  StackCore& core_;
  EchoFlow flow_;
  std::unique_ptr<EchoRoute> route_;
  SteadyTime last_{};
};

}  // namespace bk::tun::stack
