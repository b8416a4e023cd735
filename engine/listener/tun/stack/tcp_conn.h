// One TCP connection terminated by the stack, and the stream handle its
// user reads and writes through.
#pragma once

#include "engine/listener/tun/stack/byte_ring.h"
#include "engine/listener/tun/stack/congestion.h"
#include "engine/listener/tun/stack/stack_core.h"

#include <deque>
#include <list>
#include <map>
#include <optional>

namespace bk::tun::stack {

inline bool SeqLt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool SeqLe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool SeqGt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool SeqGe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

class TcpConn : public TimerClient, public std::enable_shared_from_this<TcpConn> {
 public:
  enum class State {
    kSynSent,
    kSynReceived,
    kEstablished,
    kCloseWait,
    kFinWait1,
    kFinWait2,
    kClosing,
    kLastAck,
    kTimeWait,
    kClosed,
  };

  // A new connection from the client's SYN; sends the SYN-ACK.
  TcpConn(StackCore& core, const FlowKey& key, const TcpSegment& syn);
  // A connection the stack opens itself (key.destination is the local
  // end); sends the SYN.
  TcpConn(StackCore& core, const FlowKey& key);
  ~TcpConn() override;

  void Input(const TcpSegment& seg);
  void OnTimer(SteadyTime now) override;
  void FlushAck();

  // The user side; all on the stack's executor.
  async::awaitable<Result<std::size_t>> Read(std::span<uint8_t> buf);
  async::awaitable<Result<std::size_t>> Write(std::span<const uint8_t> data);
  Status CloseWrite();
  void Close();
  void Abort();
  // The stack is going away: fail everything, send nothing more.
  void Detach();
  // For an opened connection: waits until it is established or failed.
  async::awaitable<Status> WaitConnected();

  State state() const { return state_; }
  const FlowKey& key() const { return key_; }
  std::size_t BufferedBytes() const { return sndbuf_.allocated() + rcvbuf_.allocated(); }

  // For the stack's half-open list.
  std::list<TcpConn*>::iterator half_open_pos;
  bool in_half_open = false;
  bool ack_queued = false;

 private:
  void SendSynAck();
  void InputSynSent(const TcpSegment& seg);
  void SendSegment(uint32_t seq, uint32_t len, uint8_t flags);
  void SendAck();
  void SendRst();
  void TrySend();
  void ProcessAck(const TcpSegment& seg);
  void ProcessData(const TcpSegment& seg);
  void ConsumeInOrder();
  void EnterEstablished(const TcpSegment& seg);
  struct SentSeg {
    uint32_t seq;
    uint32_t len;  // sequence space (a FIN counts one)
    SteadyTime sent;
    bool sacked;
    bool lost;
    bool rtx;
    bool fin;
  };
  void SendData(uint32_t seq, uint32_t len, bool fin);
  SteadyTime ApplySack(const TcpSegment& seg);
  void DetectLoss(SteadyTime newest_delivered);
  void MarkLost(SentSeg& s);
  void ArmTlp();
  void RttSample(std::chrono::microseconds r);
  void ArmRto();
  void Reset(Error e);
  void Terminate();
  void UpdateTimer();
  void MaybeWindowUpdate();
  uint16_t AdvertisedWindow();
  void AckNow();
  void AckLater();
  bool CanReceive() const;
  bool CanSend() const;
  uint32_t FinSeq() const { return snd_una_ + static_cast<uint32_t>(sndbuf_.size()); }

  StackCore* core_;
  FlowKey key_;
  State state_ = State::kSynReceived;

  // Send side.
  uint32_t iss_;
  uint32_t snd_una_, snd_nxt_, snd_max_;
  uint32_t snd_wnd_ = 0;
  uint32_t snd_wl1_ = 0, snd_wl2_ = 0;
  uint8_t snd_wscale_ = 0, rcv_wscale_ = 0;
  bool ws_ok_ = false, sack_ok_ = false, ts_ok_ = false;
  uint32_t ts_recent_ = 0;
  uint32_t mss_ = 536;
  ByteRing sndbuf_;
  bool fin_queued_ = false;
  bool fin_sent_ = false;
  std::unique_ptr<CongestionControl> cc_;

  // Receive side; offsets count in-order bytes since the SYN.
  uint32_t irs_;
  uint32_t rcv_nxt_;
  uint32_t rcv_adv_;  // right edge of the advertised window
  uint64_t rcv_off_ = 0;
  ByteRing rcvbuf_;
  std::map<uint64_t, std::vector<uint8_t>> ooo_;
  std::size_t ooo_bytes_ = 0;
  uint64_t last_ooo_ = 0;
  std::optional<uint64_t> ooo_fin_;
  bool peer_fin_ = false;
  bool ack_pending_ = false;
  int segs_since_ack_ = 0;
  uint16_t last_wnd_sent_ = 0;

  // Timing and recovery.
  std::chrono::microseconds srtt_{0}, rttvar_{0}, rto_;
  bool have_rtt_ = false;
  bool rtt_timing_ = false;
  uint32_t rtt_seq_ = 0;
  SteadyTime rtt_start_{};
  SteadyTime rto_at_ = SteadyTime::max();
  SteadyTime ka_at_ = SteadyTime::max();
  SteadyTime close_at_ = SteadyTime::max();
  SteadyTime last_rx_{};
  SteadyTime probe_sent_{};
  bool persist_ = false;
  int retries_ = 0;
  int probes_ = 0;
  int ka_probes_ = 0;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  uint32_t recover_ = 0;
  uint32_t no_reduce_until_ = 0;  // one window reduction per loss episode
  SteadyTime tlp_at_ = SteadyTime::max();
  // Every segment in flight, in sequence order, with its scoreboard marks.
  std::deque<SentSeg> sent_;
  uint32_t inflight_ = 0;  // neither SACKed nor lost
  uint32_t lost_bytes_ = 0;
  uint32_t sacked_bytes_ = 0;

  // User side.
  bool handed_ = false;
  bool app_closed_ = false;
  std::optional<Error> error_;
  Signal readable_;
  Signal writable_;
};

// The user's handle on one connection. Dropping the last handle closes the
// connection gracefully (pending data is still delivered).
class TcpStream {
 public:
  explicit TcpStream(std::shared_ptr<TcpConn> conn) : conn_(std::move(conn)) {}
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // The TUN client (for an opened connection: the remote end).
  const Endpoint& Source() const { return conn_->key().source; }
  // The address the client connected to (for an opened connection: the
  // local end).
  const Endpoint& Destination() const { return conn_->key().destination; }

  // Some bytes, or ErrEOF once the peer finished sending.
  async::awaitable<Result<std::size_t>> Read(std::span<uint8_t> buf) { return conn_->Read(buf); }
  // Queues all of data, waiting for buffer room as needed.
  async::awaitable<Result<std::size_t>> Write(std::span<const uint8_t> data) { return conn_->Write(data); }
  // Sends FIN after the queued data; reading goes on.
  Status CloseWrite() { return conn_->CloseWrite(); }
  // Both directions; unread incoming data turns the close into a reset.
  void Close() { conn_->Close(); }
  // Resets the connection.
  void Abort() { conn_->Abort(); }

 private:
  std::shared_ptr<TcpConn> conn_;
};

}  // namespace bk::tun::stack
