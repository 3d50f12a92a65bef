// What a computer-use call may act on: one session per thread and desktop,
// holding the grounding of the latest observation and the browser bindings
// and snapshots; the checks that input passes before it reaches the driver;
// and the process-wide lease and change counter of the local desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/async/mutex.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_cua/capture.hpp"

namespace kelvo_ext_cua {

inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::size_t kMaxBoundTargets = 32;

struct Grounding {
  std::optional<std::uint64_t> local_generation;  // set when taken on the local desktop
  std::string capture_id;
  std::optional<std::string> token_scope;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  kelvo_base::Json target;  // {"pid", "window_id"} or {"desktop": true}
};

using Tab = std::pair<std::string, std::string>;  // target id, tab id

struct Snapshot {
  std::optional<std::uint64_t> generation;  // local snapshots only
  std::map<std::string, std::set<std::string>> refs;
};

struct BrowserSession {
  std::map<std::string, std::set<std::string>> targets;
  std::map<Tab, Snapshot> snapshots;
  bool started = false;

  // The bound tab the arguments name, or the refusal.
  Checked<Tab> check_tab(const kelvo_base::Json& arguments) const;
};

struct Session {
  kelvo_base::AsyncMutex mutex;  // held for a whole tool call
  std::optional<Grounding> grounding;
  BrowserSession browser;
};

// "kelvo-" and the SHA-256 hex of the compact JSON array [a, b, c].
std::string session_label(std::string_view a, std::string_view b, std::string_view c);

class SessionTable {
 public:
  // The session of the label, made when new; evicts one idle session when
  // full. Throws kelvo_base::Error "too many concurrent Cua sessions".
  kelvo_base::Task<std::shared_ptr<Session>> get(std::string label);
  std::size_t size() const { return sessions_.size(); }

 private:
  kelvo_base::AsyncMutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

// Empty when the call may act on `target`, else the refusal.
std::string check_grounding(const std::optional<Grounding>& grounding, const kelvo_base::Json& arguments,
                            const kelvo_base::Json& target, bool local, std::uint64_t generation);

// Bind bookkeeping after a successful bind call; empty or the refusal.
std::string record_bind(BrowserSession& browser, const kelvo_base::Json& observation);
// The ref check before browser input; empty or the refusal.
std::string check_ref(const BrowserSession& browser, const Tab& tab, const std::string& ref, std::string_view action,
                      bool local);
// Stores a snapshot of `tab` from `observation`, decoding its screenshot into
// result["__view_image"]; empty or the refusal.
std::string record_snapshot(kelvo_base::Json& result, kelvo_base::Json& observation, BrowserSession& browser,
                            const Tab& tab, std::string_view label, bool local);

// The local desktop: one call at a time in the whole process, and a counter
// that every local input raises so that older observations go stale.
std::uint64_t desktop_generation();
void bump_desktop_generation();

class LocalDesktopLease {
 public:
  static kelvo_base::Task<std::shared_ptr<LocalDesktopLease>> acquire();
  explicit LocalDesktopLease(kelvo_base::AsyncMutexGuard guard) : guard_(std::move(guard)) {}

  // Fresh with each lease: the in-process transport runs one driver call of
  // this lease at a time, also after a call that timed out.
  kelvo_base::AsyncMutex& call_lock() { return call_lock_; }

 private:
  kelvo_base::AsyncMutexGuard guard_;
  kelvo_base::AsyncMutex call_lock_;
};

}  // namespace kelvo_ext_cua
