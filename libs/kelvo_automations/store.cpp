/*
 * Keeps automations, their occurrences and their runs in SQLite through one connection per store.
 * Definitions and run summaries are saved whole as JSON, and reads rebuild them from that text;
 * the columns beside it serve lookups, filters and ordering. An automation must be stored before
 * its occurrences and runs, because their rows refer to it by foreign key. Each method issues its
 * own statements, and in_transaction groups several calls into one atomic unit.
 */
#include "kelvo_automations/store.hpp"

#include <SQLiteCpp/Transaction.h>

#include "kelvo_automations/migrations.hpp"
#include "kelvo_automations/schedule.hpp"
#include "kelvo_automations/store_detail.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_automations::store {

namespace {

namespace api = kelvo_api::automations;
using detail::guarded;
using kelvo_base::DateTime;

// How long SQLite waits for another connection's lock before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Turns a JSON failure into a kelvo_base::Error that says which stored value was unreadable, for
// example "cannot read the stored run summary".
template <typename T>
T read_json(const std::string& text, const char* what) {
  try {
    return kelvo_base::from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& e) {
    throw std::move(kelvo_base::Error(e.what()).context(std::string("cannot read the stored ") + what));
  }
}

// NULL maps to nullopt; a number outside the supported range throws.
std::optional<DateTime> optional_time(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return schedule::offset_from_unix(column.getInt64());
}

// Expects definition_json in column 0 and last_checked_at in column 1, so both queries that use it
// must select them in that order.
StoredAutomation stored_automation(SQLite::Statement& row) {
  StoredAutomation out;
  out.definition = read_json<api::AutomationDefinition>(row.getColumn(0).getString(), "automation definition");
  out.last_checked_at = optional_time(row.getColumn(1));
  return out;
}

// A limit above INT64_MAX is clamped, since a plain cast would make it negative and so lift the
// limit. A limit of 0 returns no rows.
void bind_limit(SQLite::Statement& query, int index, std::optional<std::uint64_t> limit) {
  // SQLite reads a negative LIMIT as no limit.
  const std::int64_t value = !limit ? -1
                             : *limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                             : static_cast<std::int64_t>(*limit);
  query.bind(index, static_cast<std::int64_t>(value));
}

}  // namespace

// These words are stored in automation_runs.state and matched by count_runs_by_states, so changing
// one orphans the rows already written.
std::string_view state_name(api::AutomationRunState state) noexcept {
  switch (state) {
    case api::AutomationRunState::Scheduled: return "scheduled";
    case api::AutomationRunState::Leased: return "leased";
    case api::AutomationRunState::Queued: return "queued";
    case api::AutomationRunState::Running: return "running";
    case api::AutomationRunState::Completed: return "completed";
    case api::AutomationRunState::Failed: return "failed";
    case api::AutomationRunState::Skipped: return "skipped";
    case api::AutomationRunState::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators above.
  return "scheduled";
}

// Creates the database file when it is absent, though SQLite does not create its parent directory.
// If the schema step throws, impl goes out of scope and closes the connection.
AutomationStore AutomationStore::open(const std::filesystem::path& path) {
  return guarded("cannot open the automation store", [&] {
    auto impl = std::make_unique<detail::StoreImpl>();
    impl->db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                  kBusyTimeoutMs);
    migrations::migrate(*impl->db);
    return AutomationStore(std::move(impl));
  });
}

AutomationStore::AutomationStore(std::unique_ptr<detail::StoreImpl> impl) : impl_(std::move(impl)) {}
// A moved-from store has a null impl_, which the other methods dereference; it may only be
// assigned to or destroyed.
AutomationStore::AutomationStore(AutomationStore&&) noexcept = default;
AutomationStore& AutomationStore::operator=(AutomationStore&&) noexcept = default;
AutomationStore::~AutomationStore() = default;

// Replaces every column of an existing row, including last_checked_at: passing nullopt clears the
// stored time. DO UPDATE keeps the row in place, whereas INSERT OR REPLACE would delete it first
// and cascade to its occurrences, runs and leases.
void AutomationStore::upsert_automation(const api::AutomationDefinition& definition,
                                        std::optional<DateTime> last_checked_at) {
  guarded("cannot store the automation", [&] {
    auto q = detail::prepare(*impl_, "INSERT INTO automations (id, definition_json, enabled, project_cwd, last_checked_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                        "definition_json = excluded.definition_json, enabled = excluded.enabled, "
                        "project_cwd = excluded.project_cwd, last_checked_at = excluded.last_checked_at");
    q->bind(1, definition.id);
    q->bind(2, kelvo_base::to_json_string(definition));
    q->bind(3, definition.enabled ? 1 : 0);
    q->bind(4, definition.project.cwd);
    if (last_checked_at) {
      q->bind(5, static_cast<std::int64_t>(last_checked_at->unix_seconds()));
    } else {
      // Binding an index without a value stores NULL.
      q->bind(5);
    }
    q->exec();
  });
}

std::optional<StoredAutomation> AutomationStore::get_automation(std::string_view id) {
  return guarded("cannot read the automation", [&]() -> std::optional<StoredAutomation> {
    auto q = detail::prepare(*impl_, "SELECT definition_json, last_checked_at FROM automations WHERE id = ?1");
    q->bind(1, std::string(id));
    if (!q->executeStep()) return std::nullopt;
    return stored_automation(*q);
  });
}

std::vector<StoredAutomation> AutomationStore::list_automations() {
  return guarded("cannot list the automations", [&] {
    auto q = detail::prepare(*impl_, "SELECT definition_json, last_checked_at FROM automations ORDER BY id");
    std::vector<StoredAutomation> out;
    while (q->executeStep()) out.push_back(stored_automation(*q));
    return out;
  });
}

// Touches only this column, so the definition stays as stored; an unknown id changes nothing and
// raises no error.
void AutomationStore::update_last_checked(std::string_view id, const DateTime& at) {
  guarded("cannot update the automation", [&] {
    auto q = detail::prepare(*impl_, "UPDATE automations SET last_checked_at = ?2 WHERE id = ?1");
    q->bind(1, std::string(id));
    q->bind(2, static_cast<std::int64_t>(at.unix_seconds()));
    q->exec();
  });
}

// Also removes the automation's occurrences, runs, leases and run logs through the foreign keys
// that migrate switches on. False means there was no such id.
bool AutomationStore::delete_automation(std::string_view id) {
  return guarded("cannot delete the automation", [&] {
    auto q = detail::prepare(*impl_, "DELETE FROM automations WHERE id = ?1");
    q->bind(1, std::string(id));
    return q->exec() > 0;
  });
}

// Recording a key again overwrites its state and skip reason, whatever they were, but keeps the
// first scheduled_for and created_at.
void AutomationStore::record_occurrence(const model::ScheduledOccurrence& occurrence, const DateTime& now) {
  guarded("cannot record the occurrence", [&] {
    auto q = detail::prepare(*impl_, "INSERT INTO automation_occurrences "
                        "(occurrence_key, automation_id, scheduled_for, state, skip_reason, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(occurrence_key) DO UPDATE SET "
                        "state = excluded.state, skip_reason = excluded.skip_reason");
    q->bind(1, occurrence.occurrence_key);
    q->bind(2, occurrence.automation_id);
    q->bind(3, static_cast<std::int64_t>(occurrence.scheduled_for.unix_seconds()));
    // The action is stored as a state word plus a reason; a run has a NULL reason, which also
    // clears one left by an earlier skip.
    if (const auto* skip = std::get_if<model::Skip>(&occurrence.action)) {
      q->bind(4, "skipped");
      q->bind(5, skip->reason);
    } else {
      q->bind(4, "scheduled");
      q->bind(5);
    }
    q->bind(6, static_cast<std::int64_t>(now.unix_seconds()));
    q->exec();
  });
}

// The state text is stored unchecked, so it has to be spelled as the queries expect, such as
// 'scheduled'. Leaving out skip_reason erases the stored one. False means the key is unknown.
bool AutomationStore::set_occurrence_state(std::string_view occurrence_key, std::string_view state,
                                           std::optional<std::string> skip_reason) {
  return guarded("cannot update the occurrence", [&] {
    auto q = detail::prepare(*impl_, "UPDATE automation_occurrences SET state = ?2, skip_reason = ?3 WHERE occurrence_key = ?1");
    q->bind(1, std::string(occurrence_key));
    q->bind(2, std::string(state));
    if (skip_reason) {
      q->bind(3, *skip_reason);
    } else {
      q->bind(3);
    }
    return q->exec() > 0;
  });
}

std::uint64_t AutomationStore::count_occurrences_by_state(std::string_view state) {
  return guarded("cannot count the occurrences", [&] {
    auto q = detail::prepare(*impl_, "SELECT COUNT(*) FROM automation_occurrences WHERE state = ?1");
    q->bind(1, std::string(state));
    // COUNT(*) yields exactly one row even when nothing matches, so the result of the step needs
    // no test.
    q->executeStep();
    return static_cast<std::uint64_t>(q->getColumn(0).getInt64());
  });
}

// Pairs each waiting occurrence with its automation's current definition, oldest first. The key
// breaks ties, so a limit cuts at the same place each time. Disabled automations are included, as
// the query does not look at enabled.
std::vector<std::pair<api::AutomationDefinition, model::ScheduledOccurrence>>
AutomationStore::list_scheduled_occurrences(std::optional<std::uint64_t> limit) {
  return guarded("cannot list the scheduled occurrences", [&] {
    auto q = detail::prepare(*impl_, "SELECT a.definition_json, o.occurrence_key, o.automation_id, o.scheduled_for "
                        "FROM automation_occurrences o JOIN automations a ON a.id = o.automation_id "
                        "WHERE o.state = 'scheduled' ORDER BY o.scheduled_for ASC, o.occurrence_key ASC LIMIT ?1");
    bind_limit(*q, 1, limit);
    std::vector<std::pair<api::AutomationDefinition, model::ScheduledOccurrence>> out;
    while (q->executeStep()) {
      model::ScheduledOccurrence occurrence;
      occurrence.occurrence_key = q->getColumn(1).getString();
      occurrence.automation_id = q->getColumn(2).getString();
      occurrence.scheduled_for = schedule::offset_from_unix(q->getColumn(3).getInt64());
      // Skipped occurrences are stored under another state, so each row selected here is one to
      // run.
      occurrence.action = model::Run{};
      out.emplace_back(read_json<api::AutomationDefinition>(q->getColumn(0).getString(), "automation definition"),
                       std::move(occurrence));
    }
    return out;
  });
}

// On a known run_id the columns automation_id, occurrence_key and scheduled_for keep their first
// values, so a run should not change them. State and JSON are written from the same summary, which
// keeps the two in step.
void AutomationStore::upsert_run(const api::AutomationRunSummary& summary, const DateTime& now) {
  guarded("cannot store the run", [&] {
    auto q = detail::prepare(*impl_, "INSERT INTO automation_runs "
                        "(run_id, automation_id, occurrence_key, state, scheduled_for, summary_json, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(run_id) DO UPDATE SET "
                        "state = excluded.state, summary_json = excluded.summary_json, updated_at = excluded.updated_at");
    q->bind(1, summary.run_id);
    q->bind(2, summary.automation_id);
    q->bind(3, summary.occurrence_key);
    q->bind(4, std::string(state_name(summary.state)));
    q->bind(5, static_cast<std::int64_t>(summary.scheduled_for.unix_seconds()));
    q->bind(6, kelvo_base::to_json_string(summary));
    q->bind(7, static_cast<std::int64_t>(now.unix_seconds()));
    q->exec();
  });
}

std::optional<api::AutomationRunSummary> AutomationStore::get_run(std::string_view run_id) {
  return guarded("cannot read the run", [&]() -> std::optional<api::AutomationRunSummary> {
    auto q = detail::prepare(*impl_, "SELECT summary_json FROM automation_runs WHERE run_id = ?1");
    q->bind(1, std::string(run_id));
    if (!q->executeStep()) return std::nullopt;
    return read_json<api::AutomationRunSummary>(q->getColumn(0).getString(), "run summary");
  });
}

// Latest due time first, and the most recently updated first among equals. An automation without
// runs gives an empty list.
std::vector<api::AutomationRunSummary> AutomationStore::list_runs(std::string_view automation_id,
                                                                  std::optional<std::uint64_t> limit) {
  return guarded("cannot list the runs", [&] {
    auto q = detail::prepare(*impl_, "SELECT summary_json FROM automation_runs WHERE automation_id = ?1 "
                        "ORDER BY scheduled_for DESC, updated_at DESC LIMIT ?2");
    q->bind(1, std::string(automation_id));
    bind_limit(*q, 2, limit);
    std::vector<api::AutomationRunSummary> out;
    while (q->executeStep()) out.push_back(read_json<api::AutomationRunSummary>(q->getColumn(0).getString(), "run summary"));
    return out;
  });
}

// Sums one count per entry, so a state listed twice is counted twice: three queued runs asked for
// as {Queued, Queued} give 6. An empty list gives 0.
std::uint64_t AutomationStore::count_runs_by_states(const std::vector<api::AutomationRunState>& states) {
  return guarded("cannot count the runs", [&] {
    std::uint64_t total = 0;
    auto q = detail::prepare(*impl_, "SELECT COUNT(*) FROM automation_runs WHERE state = ?1");
    for (api::AutomationRunState state : states) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // round after the first depends on this.
      q->reset();
      q->bind(1, std::string(state_name(state)));
      q->executeStep();
      total += static_cast<std::uint64_t>(q->getColumn(0).getInt64());
    }
    return total;
  });
}

// Calls that body makes on this store share its connection and so join the transaction. It must
// not be nested, because SQLite rejects a BEGIN inside an open transaction.
void AutomationStore::in_transaction(const std::function<void()>& body) {
  auto transaction = guarded("cannot begin a transaction", [&] {
    // IMMEDIATE takes the write lock at once, so any wait for another writer happens here and not
    // halfway through body.
    return std::make_unique<SQLite::Transaction>(*impl_->db, SQLite::TransactionBehavior::IMMEDIATE);
  });
  // Runs outside guarded, so an exception from body reaches the caller without the messages used
  // for begin and commit.
  body();  // a throw rolls back as the transaction is destroyed
  guarded("cannot commit the transaction", [&] { transaction->commit(); });
}

}  // namespace kelvo_automations::store
