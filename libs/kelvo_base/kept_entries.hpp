#pragma once

// What request writers keep of their last requests so the next one can start
// from it: a few entries, the most recently kept first, within a byte budget.
// Shared by threads that build requests at once; an entry is taken out while
// one request uses it and put back after.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo_base {

// `Entry` has `std::size_t counted` (its size as kept) and `bytes()`.
template <typename Entry>
class KeptEntries {
 public:
  using Held = std::shared_ptr<Entry>;

  // Keeps `entry` first; an entry of over half the budget is not kept, and
  // the oldest go while more than `kLimit` or the budget are kept.
  void put(Held entry) {
    entry->counted = entry->bytes();
    if (entry->counted > kBudget / 2) return;
    std::vector<Held> dropped;  // let go of after the lock
    std::lock_guard lock(mutex_);
    bytes_ += entry->counted;
    entries_.insert(entries_.begin(), std::move(entry));
    while (entries_.size() > kLimit || bytes_ > kBudget) {
      bytes_ -= entries_.back()->counted;
      dropped.push_back(std::move(entries_.back()));
      entries_.pop_back();
    }
  }

  // Takes out every entry `matches` accepts, most recently kept first.
  template <typename Matches>
  std::vector<Held> take_all(Matches&& matches) {
    std::vector<Held> taken;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size();) {
      if (!matches(static_cast<const Entry&>(*entries_[i]))) {
        ++i;
        continue;
      }
      taken.push_back(take_at(i));
    }
    return taken;
  }

  // Takes out, of the entries `matches` accepts, the one with the most items
  // (`items.size()`) that `begins` confirms, tried from the longest (`begins`
  // may bring the entry up to date); the others stay kept. Null when none
  // does.
  template <typename Matches, typename Begins>
  Held take_longest(Matches&& matches, Begins&& begins) {
    std::vector<Held> candidates = take_all(matches);
    std::sort(candidates.begin(), candidates.end(),
              [](const Held& a, const Held& b) { return a->items.size() > b->items.size(); });
    Held found;
    for (auto& candidate : candidates) {
      if (!found && begins(*candidate)) {
        found = std::move(candidate);
      } else {
        put(std::move(candidate));
      }
    }
    return found;
  }

  // Whether `matches` accepts a kept entry; none is taken out.
  template <typename Matches>
  bool any(Matches&& matches) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Held& entry) { return matches(static_cast<const Entry&>(*entry)); });
  }

  // Takes out the entry `matches` accepts that `better` puts first (the
  // most recently kept of equals); null when none matches.
  template <typename Matches, typename Better>
  Held take_best(Matches&& matches, Better&& better) {
    std::lock_guard lock(mutex_);
    std::size_t best = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = *entries_[i];
      if (!matches(entry) || (best != entries_.size() && !better(entry, static_cast<const Entry&>(*entries_[best])))) {
        continue;
      }
      best = i;
    }
    if (best == entries_.size()) return nullptr;
    return take_at(best);
  }

 private:
  Held take_at(std::size_t i) {
    Held found = std::move(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    bytes_ -= found->counted;
    return found;
  }

  static constexpr std::size_t kLimit = 16;
  static constexpr std::size_t kBudget = std::size_t{32} << 20;
  std::mutex mutex_;
  std::vector<Held> entries_;  // the most recently kept first
  std::size_t bytes_ = 0;
};

}  // namespace kelvo_base
