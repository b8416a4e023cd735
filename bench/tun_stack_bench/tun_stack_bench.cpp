// In-process benchmarks of the user-space stack: connection set-up and
// tear-down rate, memory held per idle connection, and bulk receive.
// iperf_compare.sh measures throughput against kernel paths.
#include "engine/listener/tun/stack/stack.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <deque>

namespace bk::tun::stack {
namespace {

// A device that keeps what the stack writes; input comes by InjectPacket.
class CaptureDevice : public PacketDevice {
 public:
  explicit CaptureDevice(std::deque<std::vector<uint8_t>>* out) : out_(out) {}
  Result<std::size_t> TryRead(std::span<uint8_t>) override { return std::size_t{0}; }
  Result<bool> TryWrite(std::span<const uint8_t> p) override {
    // Packets beyond the first 64 since out was last cleared are dropped but still reported as
    // written. The stack never sees a full device, and out stays bounded during long runs.
    if (out_->size() < 64) out_->emplace_back(p.begin(), p.end());
    return true;
  }
  async::awaitable<Status> WaitReadable() override { co_return Fail(ErrNetClosed()); }
  async::awaitable<Status> WaitWritable() override { co_return Ok(); }
  void Close() override {}

 private:
  std::deque<std::vector<uint8_t>>* out_;
};

// Holds a reference to each accepted stream until the benchmark clears the vector.
class Keep : public StackHandler {
 public:
  void NewConnection(std::shared_ptr<TcpStream> s) override { streams.push_back(std::move(s)); }
  void NewPacketFlow(std::shared_ptr<UdpFlow>) override {}
  std::vector<std::shared_ptr<TcpStream>> streams;
};

// Member order matters: stack comes after ioc, out and keep because its constructor uses all
// three, and on destruction it goes before them.
struct Rig {
  Rig() : stack(ioc.get_executor(), std::make_unique<CaptureDevice>(&out), keep) {}
  boost::asio::io_context ioc;
  std::deque<std::vector<uint8_t>> out;
  Keep keep;
  Stack stack;

  // Builds one client segment. The buffer is sized for the largest headers plus len, then cut to
  // the size BuildTcp returns. len must not exceed 65536, the length of the shared zero payload.
  std::vector<uint8_t> Seg(uint16_t port, uint8_t flags, uint32_t seq, uint32_t ack, std::size_t len = 0) {
    TcpHeaderFields h;
    h.src_port = port;
    h.dst_port = 443;
    h.seq = seq;
    h.ack = ack;
    h.flags = flags;
    h.window = 65535;
    // TCP allows these options only on a SYN. With a shift of 7, a later window field of 65535
    // stands for 65535 * 128 = 8388480 bytes, provided the stack agrees to scaling.
    if (flags & kTcpSyn) {
      h.mss = 1460;
      h.wscale = 7;
      h.sack_permitted = true;
    }
    static std::vector<uint8_t> zeros(65536);
    std::vector<uint8_t> p(kMaxTcpHeaders + len);
    p.resize(BuildTcp(p.data(), src, dst, h, std::span<const uint8_t>(zeros.data(), len)));
    return p;
  }
  // Handshake; returns the stack's next sequence number.
  uint32_t Open(uint16_t port) {
    // Makes room under the 64-packet cap, so that the stack's answer to this SYN is what
    // out.back() finds.
    out.clear();
    stack.InjectPacket(Seg(port, kTcpSyn, 100, 0));
    IpPacket ip;
    TcpSegment t;
    ParseIp(out.back(), ip);
    ParseTcp(ip, t, false);
    // A SYN uses up one sequence number, so the client moves from 100 to 101 and acknowledges the
    // stack's number plus one.
    stack.InjectPacket(Seg(port, kTcpAck, 101, t.seq + 1));
    return t.seq + 1;
  }
  IpAddress src = IpAddress::Parse("10.0.0.2");
  IpAddress dst = IpAddress::Parse("10.0.0.1");
};

void BM_ConnectionLifecycle(benchmark::State& state) {
  Rig rig;
  uint16_t port = 1;
  for (auto _ : state) {
    // The port wraps from 65535 to 0, which is skipped.
    if (++port == 0) port = 1;
    uint32_t iss = rig.Open(port);
    // The client finishes, the handler closes, the last ACK ends it.
    rig.stack.InjectPacket(rig.Seg(port, kTcpFin | kTcpAck, 101, iss));
    rig.keep.streams.clear();
    // iss already counts the stack's SYN, so iss + 1 covers its FIN. The client's own FIN took
    // 101, hence 102 here.
    rig.stack.InjectPacket(rig.Seg(port, kTcpAck, 102, iss + 1));
  }
  state.counters["connections_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // A connection left over would mean the loop timed something less than a full life cycle.
  if (rig.stack.Stats().tcp_connections != 0) state.SkipWithError("connections left open");
}
BENCHMARK(BM_ConnectionLifecycle);

void BM_MemoryPerIdleConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    malloc_trim(0);
    // Taken once the rig exists, so its fixed cost stays out of the per-connection figure.
    std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    // Ports run from 1 to n, so n must stay within 65535 for the connections to be distinct.
    for (int i = 0; i < n; ++i) rig->Open(static_cast<uint16_t>(i + 1));
    state.PauseTiming();
    std::size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_connection"] = double(after - before) / n;
    rig.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MemoryPerIdleConnection)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReceiveInOrder(benchmark::State& state) {
  Rig rig;
  uint32_t iss = rig.Open(7);
  auto& s = *rig.keep.streams.at(0);
  std::vector<uint8_t> buf(1 << 20);
  uint32_t seq = 101;
  const std::size_t len = 1460;
  int64_t bytes = 0;
  for (auto _ : state) {
    // One batch is 64 * 1460 = 93440 bytes, which fits the 1 MiB buffer, so a single Read has room
    // for all of it.
    for (int i = 0; i < 64; ++i) {
      rig.stack.InjectPacket(rig.Seg(7, kTcpAck, seq, iss, len));
      seq += len;
      bytes += len;
    }
    // Drain the receive buffer as an application would.
    boost::asio::co_spawn(rig.ioc, [&]() -> async::awaitable<void> { (void)co_await s.Read(buf); },
                          boost::asio::detached);
    rig.ioc.poll();
    // poll() leaves the context stopped when it runs out of work, and a stopped context would run
    // nothing on the next pass.
    rig.ioc.restart();
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReceiveInOrder);

}  // namespace
}  // namespace bk::tun::stack
