// Keeps one provider's content current: the first load from the local
// file (or the vehicle), then a pull loop with back-off for downloads or a
// file watcher for local files. Accepted content is written back to the
// vehicle's file and handed to the update hook; content that does not parse
// never replaces what is held.
#pragma once

#include "engine/common/fswatch/file_watcher.h"
#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/utils/hash.h"
#include "engine/component/resource/safe_write.h"
#include "engine/component/resource/vehicle.h"
#include "engine/component/slowdown/slowdown.h"
#include "engine/constant/provider/provider.h"
#include "engine/log/log.h"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bk::provider {

using constant::awaitable;

using constant::provider::VehiclePtr;

// T is the parsed form of the content. Downloads, pushed text, bundle and local file all go
// through loadBuf, which alone changes the held digest. Instances must be owned by a shared_ptr,
// because the pull loop and the watcher callback find the fetcher through weak_from_this.
template <class T>
class Fetcher : public std::enable_shared_from_this<Fetcher<T>> {
 public:
  using Parser = std::function<Result<T>(std::string_view content)>;
  using OnUpdate = std::function<void(T)>;
  // value is set only when new content was accepted; otherwise unchanged is true and the caller
  // keeps what it has.
  struct Loaded {
    std::optional<T> value;
    bool unchanged = false;
  };
  // A prepackaged copy of the content, tried when the local file is missing
  // or does not parse.
  struct BundleContent {
    std::string data;
    SysTime mod_time;
  };
  using BundleOpener = std::function<Result<BundleContent>()>;

  // The back-off starts from 10 s, or from the interval if that is shorter, doubles with each
  // failure and is capped at the interval. With 60 s the waits after one, two and three failures
  // are 20 s, 40 s and 60 s.
  Fetcher(std::string name, Duration interval, VehiclePtr vehicle, Parser parser, OnUpdate onUpdate,
          BundleOpener bundle = nullptr)
      : name_(std::move(name)),
        vehicle_(std::move(vehicle)),
        bundle_(std::move(bundle)),
        parser_(std::move(parser)),
        interval_(interval),
        onUpdate_(std::move(onUpdate)),
        backoff_(std::min<Duration>(interval, std::chrono::seconds(10)), interval, 2.0, false) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  ~Fetcher() { Close(); }

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  SysTime UpdatedAt() const {
    std::lock_guard lock(mu_);
    return updatedAt_;
  }
  double Attempts() const { return backoff_.Attempt(); }

  // The first load, then the pull loop or the watcher on this executor.
  awaitable<Result<std::optional<T>>> Initial() {
    auto ex = co_await boost::asio::this_coro::executor;
    std::string path = vehicle_->Path();
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; it then counts as a missing
    // file.
    if (!path.empty() && std::filesystem::exists(path, ec)) {
      auto content = ReadFile(path);
      std::optional<utils::HashType> digest;
      if (content) digest = utils::MakeHash(*content);
      auto loaded = loadBuf(content ? &*content : nullptr, digest.value_or(utils::HashType{}), false);
      SysTime mtime = ModTime(path);
      {
        // loadBuf has stamped the current time; the file's own time replaces it, because PullLoop
        // works out the first wait from the content's real age.
        std::lock_guard lock(mu_);
        updatedAt_ = mtime;
      }
      if (loaded) {
        // With a 60 s interval, a file written 120 s ago is served at once and also refreshed by
        // force.
        bool forced = DefaultClock().Now() - mtime > interval_;
        BK_CO_CHECK(startPullLoop(ex, forced));
        co_return std::move(loaded->value);
      }
    }
    if (bundle_) {
      auto opened = bundle_();
      if (!opened) {
        log::Warnln("[Provider] {} read bundle file error: {}", name_, opened.error().Message());
      } else {
        // Written back, so the next start finds it as the local file.
        auto loaded = loadBuf(&opened->data, utils::MakeHash(opened->data), true);
        {
          std::lock_guard lock(mu_);
          updatedAt_ = opened->mod_time;
        }
        if (loaded) {
          log::Infoln("[Provider] {} extract successful from bundle file", name_);
          bool forced = DefaultClock().Now() - opened->mod_time > interval_;
          BK_CO_CHECK(startPullLoop(ex, forced));
          co_return std::move(loaded->value);
        }
        log::Warnln("[Provider] {} read bundle file error: {}", name_, loaded.error().Message());
      }
    }
    auto r = co_await Update();
    // Started even when the first download failed, so retries go on in the background while the
    // caller gets the error.
    BK_CO_CHECK(startPullLoop(ex, false));
    if (!r) co_return Fail(r.error());
    co_return std::move(r->value);
  }

  awaitable<Result<Loaded>> Update() {
    utils::HashType held;
    {
      // The digest is copied out so that mu_ is not held across the co_await below.
      std::lock_guard lock(mu_);
      held = hash_;
    }
    auto r = co_await vehicle_->Read(ctx_, held);
    if (!r) {
      backoff_.AddAttempt();
      co_return Fail(r.error());
    }
    // For a file vehicle the file is the source itself, so there is nothing to write back.
    bool writeBack = vehicle_->Type() != constant::provider::VehicleType::File;
    std::string content(r->data.begin(), r->data.end());
    // An empty body with the held digest is a "not modified" answer.
    bool absent = r->data.empty() && r->hash == held && held != utils::HashType{};
    co_return loadBuf(absent ? nullptr : &content, r->hash, writeBack);
  }

  awaitable<Result<Loaded>> SideUpdate(std::string content) {
    co_return loadBuf(&content, utils::MakeHash(content), true);
  }

  // Later calls return early, so the destructor may follow an explicit Close. The watcher is moved
  // out and closed after mu_ is released. A sleeping pull loop is not woken by this; it sees the
  // cancelled context after its sleep.
  void Close() {
    std::shared_ptr<fswatch::FileWatcher> w;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      w = std::move(watcher_);
    }
    cancel_();
    if (w) w->Close();
  }

 private:
  // An empty file gives an empty string; only a file that cannot be opened gives nullopt.
  static std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A failed stat gives the epoch, which PullLoop takes as "age unknown".
  static SysTime ModTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }

  // Serialised: hash check, write-back, time and hook form one step.
  Result<Loaded> loadBuf(const std::string* content, const utils::HashType& digest, bool writeBack) {
    // Held through the parser and the hook, so neither may start another load on the same fetcher:
    // the mutex is not recursive. mu_ is free during both, so they may ask for UpdatedAt.
    std::lock_guard load(loadMu_);
    SysTime now = DefaultClock().Now();
    {
      std::lock_guard lock(mu_);
      // A zero digest means nothing was accepted yet and must not count as a match. On a match the
      // file's time is moved forward, so the next start sees fresh content.
      if (digest == hash_ && hash_ != utils::HashType{}) {
        if (writeBack) TouchFile(now);
        updatedAt_ = now;
        backoff_.Reset();
        return Loaded{std::nullopt, true};
      }
    }
    // Reached by a "not modified" answer when another load replaced hash_ during the read; there
    // is no body to parse, so the newer content stays.
    if (content == nullptr) return Loaded{std::nullopt, true};
    auto parsed = parser_(*content);
    if (!parsed) {
      // hash_ is left alone, so the same bad content is parsed again on the next pull.
      backoff_.AddAttempt();
      return Fail(parsed.error());
    }
    backoff_.Reset();
    if (writeBack) {
      // As the vehicles write: replaced whole, missing directories made.
      auto st = component::resource::SafeWrite(vehicle_->Path(), *content, component::resource::kDownloadFileMode, true);
      // Returns before hash_ changes, so the same download is not mistaken for held content next
      // time.
      if (!st) return Fail(st.error());
    }
    {
      std::lock_guard lock(mu_);
      updatedAt_ = now;
      hash_ = digest;
    }
    // The hook gets a copy, since the value itself is moved to the caller on the next line.
    if (onUpdate_) onUpdate_(*parsed);
    return Loaded{std::move(*parsed), false};
  }

  void TouchFile(SysTime now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    struct utimbuf t {
      static_cast<time_t>(secs), static_cast<time_t>(secs)
    };
    (void)::utime(vehicle_->Path().c_str(), &t);
  }

  // Static and given a shared_ptr by value, so the coroutine frame keeps the fetcher alive until
  // the pull has ended.
  static awaitable<void> UpdateWithLog(std::shared_ptr<Fetcher> self) {
    auto r = co_await self->Update();
    if (!r) {
      log::Warnln("[Provider] {} pull error: {}", self->name_, r.error().Message());
    } else if (r->unchanged) {
      log::Debugln("[Provider] {}'s content doesn't change", self->name_);
    } else {
      log::Infoln("[Provider] {}'s content update", self->name_);
    }
  }

  // Can only shorten the wait: without failures it is returned as is, and a negative wait stays
  // negative.
  Duration backoffWait(Duration wait) const {
    if (backoff_.Attempt() >= 1) wait = std::min(wait, backoff_.ForAttempt(backoff_.Attempt()));
    return wait;
  }

  // Holds only a weak pointer while sleeping, so a waiting loop does not keep a dropped fetcher
  // alive.
  static awaitable<void> PullLoop(std::weak_ptr<Fetcher> weak, bool forced) {
    Duration wait{};
    {
      auto self = weak.lock();
      if (!self) co_return;
      SysTime at = self->UpdatedAt();
      Duration elapsed = at == SysTime{} ? Duration::max() / 2 : DefaultClock().Now() - at;
      // With a 60 s interval, content 45 s old waits 15 s and content 120 s old gives -60 s,
      // meaning no sleep. The min caps a time in the future, which would otherwise wait longer
      // than the interval.
      wait = std::min(self->interval_, self->interval_ - elapsed);
      if (forced) {
        log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
        // wait was computed before this pull, so for stale content it is still negative and the
        // loop below pulls again at once.
        co_await UpdateWithLog(self);
      }
      wait = self->backoffWait(wait);
    }
    bool first = true;
    for (;;) {
      if (wait > Duration::zero()) co_await DefaultClock().Sleep(wait);
      auto self = weak.lock();
      if (!self || self->ctx_->Err()) co_return;
      if (first && forced) log::Warnln("[Provider] {} not updated for a long time, force refresh", self->name_);
      first = false;
      co_await UpdateWithLog(self);
      wait = self->backoffWait(self->interval_);
    }
  }

  Status startPullLoop(const boost::asio::any_io_executor& ex, bool forced) {
    if (vehicle_->Type() != constant::provider::VehicleType::File) {
      // An interval of zero or less means no periodic pulls; content then changes only through
      // explicit calls.
      if (interval_ > Duration::zero()) async::Spawn(ex, PullLoop(this->weak_from_this(), forced));
      return Ok();
    }
    std::weak_ptr<Fetcher> weak = this->weak_from_this();
    // The fetcher owns the watcher and the watcher owns this callback, so a strong pointer here
    // would form a cycle.
    auto cb = [weak, ex] {
      if (auto self = weak.lock()) async::Spawn(ex, UpdateWithLog(self));
    };
    BK_TRY(auto w, fswatch::FileWatcher::New(vehicle_->Path(), std::move(cb)));
    BK_CHECK(w->Start(ex));
    std::lock_guard lock(mu_);
    watcher_ = std::move(w);
    return Ok();
  }

  std::string name_;
  VehiclePtr vehicle_;
  BundleOpener bundle_;
  Parser parser_;
  Duration interval_;
  OnUpdate onUpdate_;
  slowdown::Backoff backoff_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  // Taken before mu_ where both are needed; keep that order.
  std::mutex loadMu_;
  // Guards updatedAt_, hash_, watcher_ and closed_, and is held only briefly.
  mutable std::mutex mu_;
  SysTime updatedAt_{};
  utils::HashType hash_{};
  std::shared_ptr<fswatch::FileWatcher> watcher_;
  bool closed_ = false;
};

}  // namespace bk::provider
