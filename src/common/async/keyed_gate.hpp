#pragma once
// At most one holder per key: a task that asks for a key another task holds waits until it is given
// back. Different keys never wait on each other. For example, one large frame at a time per peer
// address, whatever number of connections that address opens.
//
//   auto gate = KeyedGate<Key>::create();
//   auto hold = co_await gate->acquire(key);   // waits while another task holds `key`
//   ...                                         // given back when `hold` is destroyed
//
// Waiters for one key are served first come, first served: the key passes straight from the holder
// to the first waiter. A wait ends only when the key is handed over or the awaiting task is
// cancelled (a deadline, the losing branch of a select, the runtime stopping); a cancelled wait
// leaves the queue at once, and a key handed to a wait that was cancelled in the same instant goes
// on to the next waiter. Memory: one map entry per key that is held, plus one list node per waiter.
//
// Locking: one std::mutex per gate (`mu_`) guards the map and the waiter lists; a leaf, held for a
// few lines of bookkeeping, never across a suspension. A `Hold` is never released under it.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/this_coro.hpp>

#include "common/async/wait_node.hpp"

namespace veko {

template <typename Key>
class KeyedGate : public std::enable_shared_from_this<KeyedGate<Key>> {
  struct Token {};

 public:
  // The key, held until destroyed or released. Move-only; an empty hold holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(std::move(o.owner_)), key_(std::move(o.key_)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    bool empty() const { return owner_ == nullptr; }
    void release() {
      if (!owner_) return;
      auto owner = std::move(owner_);
      owner_.reset();
      owner->give_back(*key_);
    }

   private:
    friend class KeyedGate;
    Hold(std::shared_ptr<KeyedGate> owner, Key key) : owner_(std::move(owner)), key_(std::move(key)) {}
    std::shared_ptr<KeyedGate> owner_;
    std::optional<Key> key_;
  };

  static std::shared_ptr<KeyedGate> create() { return std::make_shared<KeyedGate>(Token{}); }
  explicit KeyedGate(Token) {}
  KeyedGate(const KeyedGate&) = delete;
  KeyedGate& operator=(const KeyedGate&) = delete;

  // Waits while another task holds `key`, then holds it.
  [[nodiscard]] Task<Hold> acquire(Key key) {
    auto self = this->shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    std::optional<Waiter> wait;
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(key);
      if (it == held_.end()) {
        held_.emplace(key, std::list<Waiter*>{});
        co_return Hold(self, std::move(key));
      }
      wait.emplace(ex);
      wait->pos = it->second.insert(it->second.end(), &*wait);
      wait->linked = true;
    }
    Unlink guard{this, &key, &*wait};
    co_await wait->node.sleep(mu_);
    bool granted = false;
    {
      std::lock_guard lock(mu_);
      granted = wait->handed = wait->granted;
    }
    if (granted) co_return Hold(self, key);
    async_detail::throw_cancelled();  // the guard unlinks the wait
  }

  // The key now, or nothing when another task holds it.
  [[nodiscard]] std::optional<Hold> try_acquire(const Key& key) {
    std::lock_guard lock(mu_);
    if (held_.contains(key)) return std::nullopt;
    held_.emplace(key, std::list<Waiter*>{});
    return Hold(this->shared_from_this(), key);
  }

  bool is_held(const Key& key) const {
    std::lock_guard lock(mu_);
    return held_.contains(key);
  }
  // Tasks waiting for `key`.
  std::size_t waiting(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second.size();
  }
  // Keys held now.
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(const AsyncExecutor& ex) : node(ex) {}
    async_detail::WaitNode node;
    bool granted = false;  // the key passed to this waiter
    bool handed = false;   // ... and went out in a hold
    bool linked = false;
    typename std::list<Waiter*>::iterator pos;
  };

  // mu_ held. The key goes to its first waiter, or is free.
  void pass_on_locked(const Key& key) {
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (it->second.empty()) {
      held_.erase(it);
      return;
    }
    Waiter* next = it->second.front();
    it->second.pop_front();
    next->linked = false;
    next->granted = true;
    next->node.wake();
  }

  void give_back(const Key& key) {
    std::lock_guard lock(mu_);
    pass_on_locked(key);
  }

  // Ends a wait that did not become a hold: an unserved waiter leaves its list; a key passed to it
  // but never handed out goes on to the next.
  struct Unlink {
    KeyedGate* gate;
    const Key* key;
    Waiter* w;
    ~Unlink() {
      std::lock_guard lock(gate->mu_);
      if (w->linked) {
        auto it = gate->held_.find(*key);
        if (it != gate->held_.end()) it->second.erase(w->pos);
        w->linked = false;
      } else if (w->granted && !w->handed) {
        gate->pass_on_locked(*key);
      }
    }
  };

  mutable std::mutex mu_;
  // Guarded by mu_: each held key and the tasks waiting for it, first come first.
  std::map<Key, std::list<Waiter*>> held_;
};

}  // namespace veko
