/*
 * Builds a tree of contexts in which each child owns its parent and a stop callback carries
 * cancellation downwards. WithDeadline and WithValue start from WithCancel and fill in their
 * fields before handing the context out. Cancel keeps the first error it is given. Err() is also
 * what notices a passed deadline, and it then cancels the context.
 */
#include "engine/constant/context.h"

namespace bk {

const Error& ErrContextDeadlineExceeded() {
  static const Error e = Error::Timeout("context deadline exceeded");
  return e;
}

ContextPtr Context::Background() {
  static const ContextPtr root(new Context());
  return root;
}

Context::~Context() = default;

std::shared_ptr<Context> Context::Child(const ContextPtr& parent) {
  std::shared_ptr<Context> c(new Context());
  c->parent_ = parent ? parent : Background();
  c->deadline_ = c->parent_->deadline_;
  return c;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(ContextPtr parent) {
  auto c = Child(parent);
  // The child holds the link, the link holds only a weak reference back.
  std::weak_ptr<const Context> weak = c;
  // If the parent is already cancelled, the callback runs during this construction, so parent_
  // must be set by now.
  c->link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      c->parent_->Done(), std::function<void()>([weak] {
        if (auto self = weak.lock()) {
          self->Cancel(self->parent_->Err().value_or(net::ErrContextCanceled()));
        }
      }));
  CancelFunc cancel = [weak] {
    if (auto self = weak.lock()) self->Cancel(net::ErrContextCanceled());
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(ContextPtr parent, SysTime deadline) {
  auto [ctx, cancel] = WithCancel(std::move(parent));
  auto* c = const_cast<Context*>(ctx.get());
  // A child asking for 60s under a parent with 5s left keeps the inherited deadline.
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return {std::move(ctx), std::move(cancel)};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(ContextPtr parent, Duration d) {
  return WithDeadline(std::move(parent), DefaultClock().Now() + d);
}

ContextPtr Context::WithValue(ContextPtr parent, const void* key, std::any value) {
  auto [ctx, cancel] = WithCancel(std::move(parent));
  auto* c = const_cast<Context*>(ctx.get());
  c->key_ = key;
  c->value_ = std::move(value);
  // The cancel function is dropped, which cancels nothing; this child ends with its parent.
  return ctx;
}

void Context::Cancel(const Error& why) const {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
  }
  // Must run after the lock is released: the children's callbacks run inside this call and ask for
  // this context's Err(), which takes mu_.
  source_.request_stop();
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  if (deadline_ && DefaultClock().Now() >= *deadline_) {
    Cancel(ErrContextDeadlineExceeded());
    return ErrContextDeadlineExceeded();
  }
  if (parent_) {
    if (auto e = parent_->Err()) {
      Cancel(*e);
      return e;
    }
  }
  return std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // Keys compare by address. An empty value is passed over and the search goes on to the parent.
    if (c->key_ == key && c->value_.has_value()) return &c->value_;
  }
  return nullptr;
}

}  // namespace bk
