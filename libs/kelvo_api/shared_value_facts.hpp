// What a reader learned from a shared immutable value, kept by the value's
// identity so that the next look is a table hit. A long thread's history is
// handed to every request as the same shared provider-metadata values (a few
// a turn); reading each of them again on every request means walking
// thousands of cold trees per turn to learn what the first walk already knew.
//
// A value is known by its address together with the owner of its shared
// pointer. An entry keeps a weak reference to that owner: while it does, the
// owner's control block cannot be reused, so a live pointer with the same
// owner and address is the same immutable value. An entry whose owner has
// gone is never matched, and such entries are dropped as the table grows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvo_api {

template <class Value, class Fact>
class SharedValueFacts {
 public:
  // Lookups under one hold of the table, for a reader that looks up every
  // value of a long list; `compute` then runs while the table is held, so it
  // must not look anything up in it.
  class Batch {
   public:
    explicit Batch(SharedValueFacts& facts) : facts_(facts), lock_(facts.mutex_) {}
    // The fact for `value`, from `compute(*value)` on first sight; a null
    // value is computed every time.
    template <class Compute>
    Fact get(const std::shared_ptr<const Value>& value, Compute&& compute) {
      if (!value) return compute(Value{});
      if (const Slot* slot = facts_.find(value.get()); slot != nullptr && same_owner(slot->owner, value)) {
        return slot->fact;
      }
      Fact fact = compute(*value);
      facts_.put(value, fact);
      return fact;
    }

   private:
    SharedValueFacts& facts_;
    std::lock_guard<std::mutex> lock_;
  };

  template <class Compute>
  Fact get(const std::shared_ptr<const Value>& value, Compute&& compute) {
    return Batch(*this).get(value, std::forward<Compute>(compute));
  }

  // Entries held, live or not (for tests).
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  // Open addressing over a power-of-two table: a lookup reads one slot or a
  // few neighbours, where a node-based map read a bucket and a node.
  struct Slot {
    const Value* key = nullptr;
    std::weak_ptr<const Value> owner;
    Fact fact{};
  };
  static constexpr std::size_t kLeastSlots = 1024;

  static bool same_owner(const std::weak_ptr<const Value>& kept, const std::shared_ptr<const Value>& now) {
    return !kept.owner_before(now) && !now.owner_before(kept) && !kept.expired();
  }
  std::size_t home(const Value* key) const noexcept {
    // Fibonacci hashing: heap addresses differ mostly in their middle bits.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  const Slot* find(const Value* key) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return &slot;
      if (slot.key == nullptr) return nullptr;
    }
  }
  void put(const std::shared_ptr<const Value>& value, const Fact& fact) {
    // At half full the entries whose values are gone are dropped, and the
    // table is made four times what is left (at least kLeastSlots).
    if ((used_ + 1) * 2 > slots_.size()) rebuild();
    place(value.get(), value, fact);
  }
  void place(const Value* key, std::weak_ptr<const Value> owner, const Fact& fact) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(key);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.key == key) {
        slot.owner = std::move(owner);
        slot.fact = fact;
        return;
      }
      if (slot.key == nullptr) {
        slot = Slot{key, std::move(owner), fact};
        ++used_;
        return;
      }
    }
  }
  void rebuild() {
    std::vector<Slot> old = std::move(slots_);
    std::size_t live = 0;
    for (const Slot& slot : old) live += slot.key != nullptr && !slot.owner.expired() ? 1 : 0;
    const std::size_t size = std::max(kLeastSlots, std::bit_ceil((live + 1) * 4));
    slots_.assign(size, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    used_ = 0;
    for (Slot& slot : old) {
      if (slot.key != nullptr && !slot.owner.expired()) place(slot.key, std::move(slot.owner), slot.fact);
    }
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  unsigned shift_ = 64;
};

}  // namespace kelvo_api
