// The lease operations of the automation store: which server runs an
// occurrence. Two statements each, no transaction: the UNIQUE occurrence key
// and idempotent statements keep racing servers apart.
#include <sqlite3.h>

#include "kelvo_automations/store.hpp"
#include "kelvo_automations/store_detail.hpp"

namespace kelvo_automations::store {

namespace api = kelvo_api::automations;
using detail::guarded;
using kelvo_base::DateTime;

// Takes the lease by inserting a row and letting the UNIQUE occurrence_key choose the winner among
// racing servers. The loser gets nullopt, not an error.
std::optional<api::AutomationLeaseRecord> AutomationStore::acquire_lease(
    std::string_view run_id, std::string_view automation_id, std::string_view occurrence_key,
    std::string_view server_id, std::string_view server_role, const DateTime& now, std::uint64_t lease_seconds) {
  return guarded("cannot take the lease", [&]() -> std::optional<api::AutomationLeaseRecord> {
    // Clears only a lapsed lease on this occurrence, which would otherwise block the insert below.
    // Expiry is inclusive: a lease taken at 1000 for 60 seconds has expires_at 1060 and may be
    // replaced from 1060 on.
    auto lapsed = detail::prepare(*impl_, "DELETE FROM automation_leases WHERE occurrence_key = ?1 AND expires_at <= ?2");
    lapsed->bind(1, std::string(occurrence_key));
    lapsed->bind(2, static_cast<std::int64_t>(now.unix_seconds()));
    lapsed->exec();
    // Capped at half the int64 range, so a huge lease_seconds neither turns negative in the cast
    // nor overflows when added to the present time.
    const std::int64_t length =
        lease_seconds > static_cast<std::uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<std::int64_t>(lease_seconds);
    const DateTime expires = DateTime::from_unix(now.unix_seconds() + length);
    auto insert = detail::prepare(*impl_, "INSERT INTO automation_leases (run_id, automation_id, occurrence_key, server_id, "
                             "server_role, leased_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert->bind(1, std::string(run_id));
    insert->bind(2, std::string(automation_id));
    insert->bind(3, std::string(occurrence_key));
    insert->bind(4, std::string(server_id));
    insert->bind(5, std::string(server_role));
    insert->bind(6, static_cast<std::int64_t>(now.unix_seconds()));
    insert->bind(7, static_cast<std::int64_t>(expires.unix_seconds()));
    try {
      insert->exec();
    } catch (const SQLite::Exception& e) {
      // Covers every constraint on the table, so nullopt also comes back when run_id already holds
      // a lease or automation_id has no row in automations.
      if (e.getErrorCode() == SQLITE_CONSTRAINT) return std::nullopt;
      throw;
    }
    // leased_at is rebuilt from whole seconds so that the record equals the stored row.
    return api::AutomationLeaseRecord{std::string(run_id),      std::string(automation_id),
                                      std::string(occurrence_key), std::string(server_id),
                                      std::string(server_role),  DateTime::from_unix(now.unix_seconds()),
                                      expires};
  });
}

// Matches on run_id, so a run whose lease lapsed and went to another run id gets false and leaves
// the new holder's row alone.
bool AutomationStore::release_lease(std::string_view run_id) {
  return guarded("cannot release the lease", [&] {
    auto q = detail::prepare(*impl_, "DELETE FROM automation_leases WHERE run_id = ?1");
    q->bind(1, std::string(run_id));
    return q->exec() > 0;
  });
}

// Counts lapsed leases too, until acquire_lease or recover_expired_leases removes them.
std::uint64_t AutomationStore::count_leases() {
  return guarded("cannot count the leases", [&] {
    auto q = detail::prepare(*impl_, "SELECT COUNT(*) FROM automation_leases");
    q->executeStep();
    return static_cast<std::uint64_t>(q->getColumn(0).getInt64());
  });
}

std::uint64_t AutomationStore::recover_expired_leases(const DateTime& now) {
  return guarded("cannot recover expired leases", [&] {
    // Must run before the delete below, since its subquery finds the occurrences through the
    // lapsed leases. If the process stops between the two, the leases are still there and the next
    // call repeats both steps.
    auto back = detail::prepare(*impl_, "UPDATE automation_occurrences SET state = 'scheduled' WHERE occurrence_key IN "
                           "(SELECT occurrence_key FROM automation_leases WHERE expires_at <= ?1)");
    back->bind(1, static_cast<std::int64_t>(now.unix_seconds()));
    const int changed = back->exec();
    auto drop = detail::prepare(*impl_, "DELETE FROM automation_leases WHERE expires_at <= ?1");
    drop->bind(1, static_cast<std::int64_t>(now.unix_seconds()));
    drop->exec();
    // The number of occurrences put back, which can be lower than the number of leases dropped
    // when a lease has no occurrence row.
    return static_cast<std::uint64_t>(changed);
  });
}

}  // namespace kelvo_automations::store
