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
// gone is never matched, and such entries are swept out as the table grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kelvo_api {

template <class Value, class Fact>
class SharedValueFacts {
 public:
  // The fact for `value`, from `compute(*value)` on first sight; a null
  // value is computed every time.
  template <class Compute>
  Fact get(const std::shared_ptr<const Value>& value, Compute&& compute) {
    if (!value) return compute(Value{});
    {
      std::lock_guard lock(mutex_);
      if (auto found = entries_.find(value.get()); found != entries_.end() && same_owner(found->second.owner, value)) {
        return found->second.fact;
      }
    }
    Fact fact = compute(*value);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= sweep_at_) sweep();
    entries_.insert_or_assign(value.get(), Entry{value, fact});
    return fact;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<const Value> owner;
    Fact fact;
  };
  static bool same_owner(const std::weak_ptr<const Value>& kept, const std::shared_ptr<const Value>& now) {
    return !kept.owner_before(now) && !now.owner_before(kept) && !kept.expired();
  }
  // Drops the entries of values that are gone; the next sweep waits until
  // the table has doubled past what is left, so a sweep costs a constant a
  // value on average.
  void sweep() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = it->second.owner.expired() ? entries_.erase(it) : std::next(it);
    }
    sweep_at_ = std::max<std::size_t>(kLeastSweep, entries_.size() * 2);
  }
  static constexpr std::size_t kLeastSweep = 1024;

  std::mutex mutex_;
  std::unordered_map<const Value*, Entry> entries_;
  std::size_t sweep_at_ = kLeastSweep;
};

}  // namespace kelvo_api
