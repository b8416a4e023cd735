#include "engine/listener/tun/system_stack.h"

#include "engine/common/net/tcp_conn.h"
#include "engine/listener/tun/validate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace bk::listener::tun {

namespace asio = boost::asio;
namespace st = ::bk::tun::stack;

namespace {

// Lets the user-space stack read the device that the NAT writes too.
class SharedDevice final : public st::PacketDevice {
 public:
  explicit SharedDevice(std::shared_ptr<st::FdPacketDevice> d) : d_(std::move(d)) {}
  Result<std::size_t> TryRead(std::span<uint8_t> buf) override { return d_->TryRead(buf); }
  Result<bool> TryWrite(std::span<const uint8_t> packet) override { return d_->TryWrite(packet); }
  async::awaitable<Status> WaitReadable() override { return d_->WaitReadable(); }
  async::awaitable<Status> WaitWritable() override { return d_->WaitWritable(); }
  void Close() override { d_->Close(); }
  bool LastChecksumVerified() const override { return d_->LastChecksumVerified(); }

 private:
  std::shared_ptr<st::FdPacketDevice> d_;
};

st::IpAddress ToStack(const net::IpAddr& a) {
  auto b = a.Bytes();
  return a.Is4() ? st::IpAddress::V4(b.data()) : st::IpAddress::V6(b.data());
}

}  // namespace

struct SystemStack::Family {
  explicit Family(async::Executor ex) : acceptor(ex) {}
  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<TcpNat> nat;
};

Result<std::unique_ptr<SystemStack>> SystemStack::Create(async::Executor ex, int fd, bool vnet_hdr,
                                                         SystemStackOptions options, TcpConnHandler& tcp,
                                                         st::StackHandler& other) {
  std::unique_ptr<SystemStack> s(new SystemStack(ex));
  s->device_ = std::make_shared<st::FdPacketDevice>(ex, fd, vnet_hdr);
  s->tcp_ = &tcp;
  s->scratch_.resize(65536 + 64);
  for (const auto& prefix : {options.inet4, options.inet6}) {
    if (!prefix) continue;
    BK_CHECK(ValidatePrefix(*prefix));
    auto server = prefix->addr;
    auto nat = server.Next();
    if (!nat.IsValid() || !PrefixContains(*prefix, nat) || (nat.Is4() && prefix->bits >= 31 && nat == Masked(*prefix).addr)) {
      return Failf("tun address {} leaves no room for the system stack (use a prefix of /30 or wider)",
                   prefix->String());
    }
    auto fam = std::make_unique<Family>(ex);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint at(server.ToAsio(), 0);
    fam->acceptor.open(at.protocol(), ec);
    if (!ec) fam->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) fam->acceptor.bind(at, ec);
    if (!ec) fam->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error::Wrap("listen for system stack on " + server.String(), Error::FromCode(ec)));
    uint16_t port = fam->acceptor.local_endpoint().port();
    fam->nat = std::make_unique<TcpNat>(ToStack(server), ToStack(nat), port, options.stack.clock);
    s->families_.push_back(std::move(fam));
  }
  options.stack.handle_tcp = false;
  auto* raw = s.get();
  options.stack.unhandled = [raw](std::span<const uint8_t> p) { raw->OnOtherPacket(p); };
  s->stack_ = std::make_unique<st::Stack>(ex, std::make_unique<SharedDevice>(s->device_), other, options.stack);
  return s;
}

SystemStack::SystemStack(async::Executor ex) : ex_(std::move(ex)) {}

SystemStack::~SystemStack() { Close(); }

void SystemStack::OnOtherPacket(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > scratch_.size()) return;
  uint8_t version = packet[0] >> 4;
  for (auto& fam : families_) {
    if ((version == 4) != fam->nat->Server().Is4()) continue;
    std::memcpy(scratch_.data(), packet.data(), packet.size());
    auto p = std::span<uint8_t>(scratch_.data(), packet.size());
    if (fam->nat->Rewrite(p) == TcpNat::Verdict::kForward) (void)device_->TryWrite(p);
    return;
  }
}

void SystemStack::WritePacket(std::vector<uint8_t> packet) { Writer()(std::move(packet)); }

std::function<void(std::vector<uint8_t>)> SystemStack::Writer() const {
  return [dev = device_, closed = closed_, ex = ex_](std::vector<uint8_t> packet) {
    asio::post(ex, [dev, closed, packet = std::move(packet)] {
      if (!closed->load()) (void)dev->TryWrite(packet);
    });
  };
}

asio::awaitable<void> SystemStack::AcceptLoop(SystemStack* self, Family* fam) {
  auto closed = self->closed_;
  for (;;) {
    auto peer_ex = async::Runtime::Default().NextExecutor();
    auto [ec, sock] = co_await fam->acceptor.async_accept(peer_ex, asio::as_tuple(asio::use_awaitable));
    if (closed->load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    if (rec) continue;
    std::optional<NatFlow> flow;
    if (ToStack(net::IpAddr::FromAsio(remote.address())) == fam->nat->Nat()) flow = fam->nat->Lookup(remote.port());
    // Anyone else reaching the listener directly is refused.
    if (!flow) continue;
    sock.set_option(asio::ip::tcp::no_delay(true), rec);
    self->tcp_->NewTcpConnection(std::make_shared<net::TcpConn>(std::move(sock)), *flow);
  }
}

st::StackStats SystemStack::Stats() const {
  auto* stack = stack_.get();
  return asio::post(ex_, asio::use_future([stack] { return stack->Stats(); })).get();
}

Status SystemStack::Start() {
  stack_->Start();
  for (auto& fam : families_) async::Spawn(ex_, AcceptLoop(this, fam.get()));
  return {};
}

void SystemStack::Close() {
  if (closed_->exchange(true)) return;
  // Everything the stack owns lives on its executor: stop it there.
  auto work = [this] {
    for (auto& fam : families_) {
      boost::system::error_code ec;
      fam->acceptor.close(ec);
    }
    if (stack_) stack_->Close();
    if (device_) device_->Close();
  };
  if (ex_.target<asio::io_context::executor_type>() &&
      ex_.target<asio::io_context::executor_type>()->running_in_this_thread()) {
    work();
  } else {
    asio::post(ex_, asio::use_future(work)).get();
  }
}

}  // namespace bk::listener::tun
