/*
 * Maps a key to an entry that holds a packet sender and, under a second key, local connections and
 * their locks. GetOrCreate makes the entry; the local-connection methods look it up first and do
 * nothing or report failure without it. The shared pointer from Find keeps an entry valid for a
 * running method even if Delete removes it meanwhile.
 */
#include "engine/component/nat/table.h"

#include "engine/common/async/runtime.h"

namespace bk::nat {

namespace {
// The locks' channel completes waiters through its own executor; they then
// resume on theirs.
boost::asio::any_io_executor LockExecutor() { return async::Runtime::Default().NextExecutor(); }
}  // namespace

std::shared_ptr<Table::Entry> Table::Find(const std::string& key) {
  auto e = mapping_.Load(key);
  return e ? *e : nullptr;
}

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(
    const std::string& key, const std::function<constant::PacketSenderPtr()>& make) {
  auto [e, loaded] = mapping_.LoadOrStoreFn(key, [&] {
    auto n = std::make_shared<Entry>();
    n->sender = make();
    return n;
  });
  // The flag is true when the entry already existed and false when make supplied the sender.
  return {e->sender, loaded};
}

void Table::Delete(const std::string& key) { mapping_.Delete(key); }

net::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& local_key) {
  auto e = Find(key);
  if (!e) return nullptr;
  auto c = e->localConns.Load(local_key);
  return c ? *c : nullptr;
}

bool Table::AddForLocalConn(const std::string& key, const std::string& local_key, net::PacketConnPtr conn) {
  auto e = Find(key);
  if (!e) return false;
  e->localConns.Store(local_key, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(const std::string& key,
                              const std::function<bool(const std::string&, const net::PacketConnPtr&)>& f) {
  auto e = Find(key);
  if (!e) return;
  e->localConns.Range([&](const std::string& k, const net::PacketConnPtr& c) { return f(k, c); });
}

std::pair<constant::LocalConnLock, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                          const std::string& local_key) {
  auto e = Find(key);
  // The flag is false here as well as for a new lock, so callers must test the pointer to tell
  // them apart.
  if (!e) return {nullptr, false};
  auto [held, loaded] = e->localLocks.LoadOrStoreFn(local_key, [] {
    auto m = std::make_shared<async::AsyncMutex>(LockExecutor());
    // Held from the start: waiters suspend until the creator is done.
    auto g = std::make_shared<async::AsyncMutex::Guard>(m->TryLock());
    // The guard is stored beside its mutex because it would otherwise end with this lambda and
    // release the lock at once.
    return Entry::HeldLock{m, std::move(g)};
  });
  return {held.lock, loaded};
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& local_key) {
  auto e = Find(key);
  if (!e) return;
  // The map frees removed entries later; release the lock now.
  if (auto held = e->localLocks.LoadAndDelete(local_key); held && held->held) held->held->Unlock();
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& local_key) {
  auto e = Find(key);
  if (!e) return;
  // Drops the table's reference without calling Close on the connection.
  e->localConns.Delete(local_key);
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

}  // namespace bk::nat
