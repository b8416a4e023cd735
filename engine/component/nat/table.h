// The UDP NAT table: one entry per client address, holding the flow's
// packet sender and, for the TProxy listener, the reply sockets per
// destination with the locks that let one task create each socket.
#pragma once

#include "engine/common/xsync/map.h"
#include "engine/constant/tunnel.h"

#include <memory>
#include <string>

namespace bk::nat {

class Table final : public constant::NatTable {
 public:
  Table() = default;

  bool AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) override;
  void Delete(const std::string& key) override;
  void DeleteForLocalConn(const std::string& key, const std::string& local_key) override;
  void DeleteLockForLocalConn(const std::string& key, const std::string& local_key) override;
  net::PacketConnPtr GetForLocalConn(const std::string& key, const std::string& local_key) override;
  // make runs at most once per key, under the key's bucket lock; it must not
  // use this table.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& make) override;
  // A new lock is handed out held on behalf of the caller that got existed
  // false; DeleteLockForLocalConn releases it, so waiters that Lock it wake
  // once the socket is stored.
  std::pair<constant::LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& key,
                                                                       const std::string& local_key) override;
  void RangeForLocalConn(const std::string& key,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>& f) override;

 private:
  struct Entry {
    constant::PacketSenderPtr sender;
    xsync::Map<std::string, net::PacketConnPtr> localConns;
    // The lock with the guard its creator holds until the lock is removed.
    struct HeldLock {
      constant::LocalConnLock lock;
      std::shared_ptr<async::AsyncMutex::Guard> held;
    };
    xsync::Map<std::string, HeldLock> localLocks;
  };
  std::shared_ptr<Entry> Find(const std::string& key);

  xsync::Map<std::string, std::shared_ptr<Entry>> mapping_;
};

std::shared_ptr<Table> New();

}  // namespace bk::nat
