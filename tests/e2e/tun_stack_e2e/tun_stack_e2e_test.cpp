// Real clients and servers talking through the user-space stack on a TUN
// device inside a network namespace the test makes: curl against a python
// HTTP server, iperf3 over TCP and UDP, and bulk transfers with packet loss
// injected by nftables.
#include "tests/e2e/tun_stack_e2e/kernel_forwarder.h"
#include "tests/support/netns.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace bk::tun::stack::testing {
namespace {

using support::NetNamespace;
using support::Subprocess;
using std::chrono::milliseconds;

// Start configures the device with ip commands and Loss filters on it, both by this name, so the
// three uses have to agree.
constexpr const char* kTun = "bkts0";

// The stack runs on its own thread inside the namespace; the forwarder's
// sockets are made there too and so reach the namespace's loopback.
class TunStackE2E : public ::testing::Test {
 protected:
  // Blocks until the new thread has stored an error or reported readiness. The mutex, condition
  // variable and flags live on this stack frame, which is why the thread touches them only before
  // that report. options and checksum_offload are captured by value because the thread outlives
  // the call.
  void Start(StackOptions options = {}, bool checksum_offload = false) {
    if (!support::CanCreateNamespaces()) GTEST_SKIP() << "needs root for network namespaces";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().what();
    ns_ = std::move(*ns);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    std::string error;
    thread_ = std::thread([&, options, checksum_offload] {
      // setns moves just the calling thread into the namespace. The gtest thread stays where it
      // was and reaches the namespace through ns_.
      int fd = ::open(("/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::lock_guard lk(mu);
        error = "setns failed";
        ready = true;
        cv.notify_all();
        return;
      }
      ::close(fd);
      // Opened after setns, so the device appears inside the namespace, where the ip commands
      // further down look for it.
      auto dev = OpenTunDevice(ioc_.get_executor(), kTun, checksum_offload);
      if (dev) {
        // The forwarder comes first because the stack is constructed from it.
        forwarder_ = std::make_unique<KernelForwarder>(ioc_.get_executor());
        stack_ = std::make_unique<Stack>(ioc_.get_executor(), std::move(*dev), *forwarder_, options);
        stack_->Start();
      }
      {
        // notify_all runs with the lock held, so Start cannot wake, return and destroy cv while
        // the call is still using it.
        std::lock_guard lk(mu);
        if (!dev) error = dev.error().Message();
        ready = true;
        cv.notify_all();
      }
      if (!dev) return;
      // The guard keeps run() from returning when no work is pending; the stop() posted by
      // TearDown ends it.
      auto guard = boost::asio::make_work_guard(ioc_);
      ioc_.run();
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ready; });
    }
    ASSERT_TRUE(error.empty()) << error;
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", kTun, "mtu", std::to_string(options.mtu), "up"},
             {"ip", "addr", "add", "10.77.0.1/24", "dev", kTun},
             {"ip", "-6", "addr", "add", "fd77::1/64", "dev", kTun, "nodad"},
         }) {
      auto r = ns_->RunChecked(cmd);
      ASSERT_TRUE(r) << r.error().what();
    }
  }

  // The stack is closed on the io_context's own thread, hence the post. The join has to come
  // before stack_.reset(), or a handler could still be running on the stack while it is destroyed.
  // If the device never opened, stack_ is null and the thread has already returned, so the join is
  // enough.
  void TearDown() override {
    if (stack_) {
      boost::asio::post(ioc_, [this] {
        stack_->Close();
        ioc_.stop();
      });
    }
    if (thread_.joinable()) thread_.join();
    stack_.reset();
    servers_.clear();
    ns_.reset();
  }

  // Starts a server inside the namespace and waits until its port listens.
  void Serve(const std::vector<std::string>& argv, int port) {
    auto p = ns_->Spawn(argv);
    ASSERT_TRUE(p) << p.error().what();
    servers_.push_back(std::move(*p));
    // Up to 100 probes with 50 ms between them, so a little over 5 seconds before the test fails
    // with the server's output.
    for (int i = 0; i < 100; ++i) {
      // The blank after the port keeps a prefix from matching: ':520 ' does not match a listener
      // on 5201. The -t flag limits the check to TCP, so a UDP server cannot be awaited this way.
      auto r = ns_->Run({"sh", "-c", "ss -ltn | grep -q ':" + std::to_string(port) + " '"});
      if (r && r->exit_code == 0) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    FAIL() << "server did not start: " << servers_.back()->Output();
  }

  // Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A failed script
  // is recorded and the test goes on with whatever output there was, or an empty string if the
  // command could not be run.
  std::string Sh(const std::string& script, milliseconds timeout = milliseconds(120000)) {
    auto r = ns_->Run({"sh", "-c", script}, timeout);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << script << "\n" << r->output;
    EXPECT_FALSE(r->timed_out) << script;
    return r->output;
  }

  // Drops packets at random in both directions. With percent 5, the numbers 0 to 4 out of 0 to 99
  // are dropped, so a packet and its reply both get through with a chance of 0.95 * 0.95, about
  // 90%. The rules name the TUN device, so the loopback leg between forwarder and server loses
  // nothing.
  void Loss(int percent) {
    std::string p = std::to_string(percent);
    Sh("nft add table inet bkloss && "
       "nft add chain inet bkloss out '{ type filter hook output priority 0; }' && "
       "nft add chain inet bkloss in '{ type filter hook input priority 0; }' && "
       "nft 'add rule inet bkloss out oifname " + std::string(kTun) + " numgen random mod 100 < " + p + " drop' && "
       "nft 'add rule inet bkloss in iifname " + std::string(kTun) + " numgen random mod 100 < " + p + " drop'");
  }

  void HttpServer(const std::string& dir, const std::string& bind = "127.0.0.1") {
    Serve({"python3", "-m", "http.server", "--bind", bind, "--directory", dir, "8080"}, 8080);
  }

  // Declared first so that it is destroyed last, after the forwarder and the stack that were built
  // on its executor. The hint 1 matches the single thread that runs it.
  boost::asio::io_context ioc_{1};
  std::unique_ptr<NetNamespace> ns_;
  std::thread thread_;
  std::unique_ptr<KernelForwarder> forwarder_;
  std::unique_ptr<Stack> stack_;
  std::vector<std::unique_ptr<Subprocess>> servers_;
};

TEST_F(TunStackE2E, CurlOverIpv4AndIpv6) {
  Start({}, /*checksum_offload=*/true);
  auto dir = support::TempDir::Create("tunstack");
  ASSERT_TRUE(dir);
  Sh("head -c 3000000 /dev/urandom > " + (*dir)->Sub("blob"));
  ASSERT_TRUE((*dir)->Write("index.html", "hello through the stack\n"));
  HttpServer((*dir)->str());
  EXPECT_EQ(Sh("curl -sS --max-time 20 http://10.77.0.2:8080/index.html"), "hello through the stack\n");
  EXPECT_EQ(Sh("curl -sS --max-time 20 -g 'http://[fd77::2]:8080/index.html'"), "hello through the stack\n");
  // Hashing from standard input prints "-" as the file name, as the curl pipeline does too, so the
  // two outputs can be compared as whole strings.
  std::string want = Sh("sha256sum < " + (*dir)->Sub("blob"));
  EXPECT_EQ(Sh("curl -sS --max-time 30 http://10.77.0.2:8080/blob | sha256sum"), want);
  // Many short connections in a row.
  Sh("for i in $(seq 1 30); do curl -sS --max-time 10 http://10.77.0.2:8080/index.html >/dev/null || exit 1; done");
  // Two fetches of index.html, one of the blob and 30 from the loop make 33 connections.
  EXPECT_GE(forwarder_->connections.load(), 33u);
}

TEST_F(TunStackE2E, DialsAKernelServerThroughTheDevice) {
  Start();
  auto dir = support::TempDir::Create("tunstack");
  ASSERT_TRUE(dir);
  ASSERT_TRUE((*dir)->Write("index.html", "served by the kernel side\n"));
  HttpServer((*dir)->str(), "10.77.0.1");
  // The coroutine runs on the stack's thread; the promise carries its result back to the test
  // thread, which waits on the future.
  std::promise<std::string> done;
  auto result = done.get_future();
  async::Spawn(ioc_, [&]() -> async::awaitable<void> {
    auto s = co_await stack_->DialTcp({IpAddress::Parse("10.77.0.2"), 0}, {IpAddress::Parse("10.77.0.1"), 8080});
    if (!s) {
      done.set_value("dial: " + s.error().Message());
      co_return;
    }
    // HTTP/1.0 without keep-alive makes the server close after its answer, and that close is what
    // ends the read loop below.
    std::string req = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
    (void)co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::string resp;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      resp.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    done.set_value(resp);
  });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::string resp = result.get();
  EXPECT_NE(resp.find("200"), std::string::npos) << resp;
  EXPECT_NE(resp.find("served by the kernel side"), std::string::npos) << resp;
}

// Parses without exceptions and returns -1 for bad JSON or an iperf3 error report, so the callers'
// lower bounds fail with the output shown. For TCP it takes the receiver's total, which leaves out
// bytes that were sent but did not arrive.
int64_t IperfBytes(const std::string& json, bool udp) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || j.contains("error")) return -1;
  if (udp) return j["end"]["sum"]["bytes"].get<int64_t>();
  return j["end"]["sum_received"]["bytes"].get<int64_t>();
}

TEST_F(TunStackE2E, Iperf3TcpBothDirectionsAndUdp) {
  Start({}, /*checksum_offload=*/true);
  Serve({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}, 5201);
  auto up = Sh("iperf3 -c 10.77.0.2 -p 5201 -t 2 -J");
  EXPECT_GT(IperfBytes(up, false), 10'000'000) << up;
  // With -R the server sends, so the bulk data now leaves the stack towards the kernel client.
  auto down = Sh("iperf3 -c 10.77.0.2 -p 5201 -t 2 -R -J");
  EXPECT_GT(IperfBytes(down, false), 10'000'000) << down;
  // 200 Mbit/s for 2 seconds is 50 MB, so the bound of 10 MB asks for a fifth of the offered load.
  auto udp = Sh("iperf3 -c 10.77.0.2 -p 5201 -t 2 -u -b 200M -l 1400 -J");
  EXPECT_GT(IperfBytes(udp, true), 10'000'000) << udp;
  EXPECT_GE(forwarder_->flows.load(), 1u);
}


constexpr const char* kUdpEcho = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 7000))
while True:
    d, a = s.recvfrom(65535)
    s.sendto(d, a)
)";

constexpr const char* kUdpClient = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
sizes = [1, 100, 1400, 8000, 20000, 60000]
for i in range(60):
    n = sizes[i % len(sizes)]
    msg = bytes([i % 256]) * n
    for attempt in range(40):
        s.sendto(msg, ("10.77.0.2", 7000))
        try:
            d, a = s.recvfrom(65535)
        except socket.timeout:
            continue
        if d != msg or a != ("10.77.0.2", 7000):
            sys.exit("bad echo")
        break
    else:
        sys.exit("no echo")
print("ok")
)";

// The mode with kernel TCP: the stack takes UDP only and passes TCP on.
TEST_F(TunStackE2E, UdpOnlyModeEchoesDatagramsAcrossFragmentation) {
  StackOptions o;
  o.handle_tcp = false;
  Start(o);
  auto dir = support::TempDir::Create("tunstack");
  ASSERT_TRUE(dir);
  ASSERT_TRUE((*dir)->Write("echo.py", kUdpEcho));
  ASSERT_TRUE((*dir)->Write("client.py", kUdpClient));
  // Spawned directly because Serve waits for a TCP listener. The client's resends cover the time
  // until the echo server has bound its port.
  auto server = ns_->Spawn({"python3", (*dir)->Sub("echo.py")});
  ASSERT_TRUE(server);
  servers_.push_back(std::move(*server));
  EXPECT_EQ(Sh("python3 " + (*dir)->Sub("client.py")), "ok\n");
  // TCP is not terminated in this mode.
  auto r = ns_->Run({"curl", "-sS", "--max-time", "1", "http://10.77.0.2:8080/"});
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
  // Nothing listens on 8080 here, so curl would fail in any case; the zero count is what shows
  // that no TCP connection reached the forwarder.
  EXPECT_EQ(forwarder_->connections.load(), 0u);
}

class TunStackLoss : public TunStackE2E, public ::testing::WithParamInterface<int> {};

TEST_P(TunStackLoss, GigabyteArrivesIntact) {
  Start();
  auto dir = support::TempDir::Create("tunstack");
  ASSERT_TRUE(dir);
  // The variable replaces the default of 1073741824 bytes (2^30) and goes to head as it stands,
  // for shorter runs.
  const char* size = std::getenv("BK_TUN_STACK_LOSS_BYTES");
  std::string bytes = size ? size : "1073741824";
  Sh("head -c " + bytes + " /dev/urandom > " + (*dir)->Sub("big"));
  std::string want = Sh("sha256sum < " + (*dir)->Sub("big"));
  HttpServer((*dir)->str());
  Loss(GetParam());
  auto t0 = std::chrono::steady_clock::now();
  // curl gives up after 600 seconds, before the 620 given to Sh, so its own message is what shows
  // up. The pipeline's exit status is that of sha256sum, so a broken download appears as a
  // different hash.
  EXPECT_EQ(Sh("curl -sS --max-time 600 http://10.77.0.2:8080/big | sha256sum", milliseconds(620000)), want);
  auto t1 = std::chrono::steady_clock::now();
  std::cerr << "download: " << std::chrono::duration<double>(t1 - t0).count() << " s\n";
  // And the other direction: the stack receiving through the same loss.
  Serve({"iperf3", "-s", "-B", "127.0.0.1", "-p", "5201"}, 5201);
  auto up = Sh("iperf3 -c 10.77.0.2 -p 5201 -n 200M -J", milliseconds(300000));
  // iperf3 reads 200M as 200 * 1024 * 1024 = 209715200 bytes, so the bound leaves roughly 9% for
  // data the receiver has not counted.
  EXPECT_GT(IperfBytes(up, false), 190'000'000) << up;
  std::cerr << "upload: " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Percent, TunStackLoss, ::testing::Values(1, 5));

}  // namespace
}  // namespace bk::tun::stack::testing
