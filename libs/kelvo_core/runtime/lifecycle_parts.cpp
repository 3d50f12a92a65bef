#include "kelvo_core/runtime/lifecycle_parts.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_core::runtime {

namespace {

namespace lc = kelvo_api::lifecycle;
using kelvo_api::extension_state::ExtensionStateRecord;

// Below this many records a part is not worth a thread.
constexpr std::size_t kLeastPart = 1024;

// The snapshot of `earlier` and `later` (runs in that order), each in
// turn-id order: of a turn in both, the later run's record unless the
// earlier one's instant is later.
lc::TurnLifecycleSnapshot joined(lc::TurnLifecycleSnapshot earlier, lc::TurnLifecycleSnapshot later) {
  lc::TurnLifecycleSnapshot out;
  out.corrupt_record_count = kelvo_base::saturating_add(earlier.corrupt_record_count, later.corrupt_record_count);
  out.records.reserve(earlier.records.size() + later.records.size());
  auto a = earlier.records.begin();
  auto b = later.records.begin();
  while (a != earlier.records.end() && b != later.records.end()) {
    if (a->turn_id.str() < b->turn_id.str()) {
      out.records.push_back(std::move(*a++));
    } else if (b->turn_id.str() < a->turn_id.str()) {
      out.records.push_back(std::move(*b++));
    } else {
      out.records.push_back(b->timestamp >= a->timestamp ? std::move(*b) : std::move(*a));
      ++a;
      ++b;
    }
  }
  std::move(a, earlier.records.end(), std::back_inserter(out.records));
  std::move(b, later.records.end(), std::back_inserter(out.records));
  return out;
}

}  // namespace

lc::TurnLifecycleSnapshot snapshot_in_parts(const std::vector<ExtensionStateRecord>& states, std::size_t parts) {
  parts = std::min(parts, states.size() / kLeastPart);
  if (parts <= 1) return lc::turn_lifecycle_snapshot(states);
  // Each part reads its run where it lies.
  std::vector<std::span<const ExtensionStateRecord>> runs(parts);
  const std::size_t each = states.size() / parts;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t first = part * each;
    runs[part] = std::span<const ExtensionStateRecord>(states).subspan(first, part + 1 == parts ? std::dynamic_extent : each);
  }
  std::vector<lc::TurnLifecycleSnapshot> snapshots(parts);
  std::vector<std::exception_ptr> failures(parts);
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    const auto take = [&](std::size_t part) {
      try {
        snapshots[part] = lc::turn_lifecycle_snapshot_of_run(runs[part]);
      } catch (...) {
        failures[part] = std::current_exception();
      }
    };
    for (std::size_t part = 1; part < parts; ++part) {
      try {
        helpers.emplace_back(take, part);
      } catch (const std::system_error&) {
        take(part);  // no thread to be had: this one takes it
      }
    }
    take(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  lc::TurnLifecycleSnapshot out = std::move(snapshots[0]);
  for (std::size_t part = 1; part < parts; ++part) out = joined(std::move(out), std::move(snapshots[part]));
  return out;
}

}  // namespace kelvo_core::runtime
