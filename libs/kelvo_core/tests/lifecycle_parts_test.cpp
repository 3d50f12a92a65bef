#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo_api/extension_state.hpp"
#include "kelvo_api/lifecycle.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_core/runtime/lifecycle_parts.hpp"

namespace {

namespace es = kelvo_api::extension_state;
namespace lc = kelvo_api::lifecycle;

lc::TurnLifecycleRecord record_of(const std::string& turn, lc::TurnLifecycleState state, const std::string& stamp) {
  lc::TurnLifecycleRecord record;
  record.thread_id = "t1";
  record.turn_id = turn;
  record.state = state;
  record.timestamp = kelvo_base::parse_rfc3339(stamp);
  return record;
}

std::string at(int second) {
  char text[32];
  std::snprintf(text, sizeof text, "2027-01-04T10:%02d:%02dZ", second / 60 % 60, second % 60);
  return text;
}

// A long log's records in the shapes that matter where the parts meet: a
// turn's records on both sides of a cut (the later one newer, older, or of
// the same instant, at another offset), runs of one turn, records that
// cannot be used, corruption markers and other extensions' records. Taken
// in parts, the snapshot is the one taken whole, for every cut.
TEST(LifecycleSnapshotInParts, IsTheSnapshotTakenWhole) {
  using S = lc::TurnLifecycleState;
  std::vector<es::ExtensionStateRecord> states;
  for (int n = 0; n < 2600; ++n) {
    // Turn ids spread over the log: a turn recurs far from where it began.
    const std::string turn = "turn-" + std::to_string(n % 1700);
    switch (n % 10) {
      case 0: states.push_back(record_of(turn, S::Running, at(n)).extension_state()); break;
      case 1: states.push_back(record_of(turn, S::Completed, at(n / 3)).extension_state()); break;  // older
      case 2: states.push_back(record_of(turn, n < 1300 ? S::Failed : S::Interrupted, at(3)).extension_state()); break;  // ties
      case 3: states.push_back(record_of(turn, S::Interrupted, "2027-01-04T12:00:00+02:00").extension_state()); break;
      case 4: {
        es::ExtensionStateRecord unusable = record_of(turn, S::Running, at(n)).extension_state();
        unusable.schema_version = 9;
        states.push_back(std::move(unusable));
        break;
      }
      case 5: states.push_back(lc::turn_lifecycle_corruption_marker("t1", 2)); break;
      case 6:
        states.push_back(es::ExtensionStateRecord{"kelvo.core", "policy_mode", es::Thread{"t1"}, 1, kelvo_base::Json("plan")});
        break;
      default: states.push_back(record_of(turn, S::Completed, at(n)).extension_state()); break;
    }
  }
  const lc::TurnLifecycleSnapshot whole = lc::turn_lifecycle_snapshot(states);
  ASSERT_GT(whole.records.size(), 1000u);
  ASSERT_GT(whole.corrupt_record_count, 0u);
  for (const std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{40}}) {
    SCOPED_TRACE(parts);
    std::vector<es::ExtensionStateRecord> taken = states;
    EXPECT_EQ(kelvo_core::runtime::snapshot_in_parts(taken, parts), whole);
    EXPECT_EQ(taken, states);  // every record kept, in order
  }
}

}  // namespace
