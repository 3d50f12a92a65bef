// One open Claude Code thread: the terminal backend's AgentBackendSession.
//
// A prompt becomes a turn at once; an observation pass (every 110 ms while
// a turn runs, and before operations that need a fresh screen) reads the
// screen, drains the hook spool, types the waiting prompt once the composer
// is ready, follows usage in Claude Code's transcript and ends the turn.
//
// next_event runs its pass as an operation of its own on the caller's
// strand: when the caller abandons next_event mid-pass, the pass still
// finishes (a prompt is never half handled or pasted twice), and the next
// operation waits for it first. Events wait in a queue that is popped only
// after the last wait of a call completed uncancelled, so an abandoned call
// never takes one.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/async/pending.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_ext_claude_code_backend/pane.hpp"
#include "kelvo_ext_claude_code_backend/store.hpp"
#include "kelvo_ext_claude_code_backend/turn.hpp"

namespace kelvo_ext_claude_code_backend {

namespace be = kelvo_api::backend;

// Claude Code's permission mode for a policy mode.
std::string permission_mode(be::PolicyMode mode);
// A model text as Claude Code takes it: "claude-code/anthropic/x" and
// "anthropic/x" give "x"; a reference for another built-in backend throws.
std::string normalize_claude_model_id(std::string_view text);
// Whitespace runs collapsed to one space, first 80 characters.
std::string preview(std::string_view text);

namespace requests {
struct Trust {};
struct Permission {
  std::filesystem::path reply;
};
struct Question {
  std::filesystem::path reply;
  kelvo_base::Json input;
  std::vector<be::BackendQuestion> questions;
};
using Request = std::variant<Trust, Permission, Question>;
// The reply to a permission request.
kelvo_base::Json permission(bool approved);
}  // namespace requests

class Session final : public be::AgentBackendSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the thread's turns, starts Claude Code and saves the record. The
  // lock is released on failure.
  static std::unique_ptr<Session> start(std::shared_ptr<const store::Store> store, store::Record record,
                                        kelvo_base::UniqueFd lock, std::filesystem::path program,
                                        be::PolicyMode mode, Clock clock = {});
  ~Session() override;
  // Returns once Claude Code shows its composer or trust prompt, or after a
  // start-up window; throws, with the program's last output line, when it
  // exited first.
  kelvo_base::Task<void> await_start_up();

  std::string thread_id() const override;
  std::string model() const override;
  std::optional<std::string> reasoning() const override;
  be::BackendThreadSnapshot snapshot() const override;

  kelvo_base::Task<void> select_model(std::optional<std::string> model, std::optional<std::string> effort) override;
  kelvo_base::Task<std::string> send(std::string text, std::optional<be::PolicyMode> policy_mode,
                                     std::optional<std::string> model, std::optional<std::string> effort) override;
  kelvo_base::Task<std::string> steer(std::string text) override;
  kelvo_base::Task<void> interrupt() override;
  kelvo_base::Task<void> archive() override;
  kelvo_base::Task<void> approve(std::string request_id, bool approved) override;
  // The texts in the order of the questions asked.
  kelvo_base::Task<void> answer(std::string request_id, std::vector<std::string> answers) override;
  // By question id: answer_pairs.
  kelvo_base::Task<void> answer(std::string request_id,
                                std::vector<std::pair<std::string, std::string>> answers) override;
  kelvo_base::Task<std::optional<be::BackendEvent>> next_event() override;
  kelvo_base::Task<be::BackendTerminalFrame> terminal_frame() override;
  kelvo_base::Task<void> terminal_input(be::BackendTerminalInput input) override;
  kelvo_base::Task<void> terminal_resize(std::uint16_t columns, std::uint16_t rows) override;
  kelvo_base::Task<void> shutdown() override;

  // Answers by question id, in the order given; a repeated id replaces.
  kelvo_base::Task<void> answer_pairs(std::string request_id,
                                      std::vector<std::pair<std::string, std::string>> answers);

  struct State;
  // For tests: the pane and the running turn.
  Pane& pane();
  bool turn_running() const;
  std::size_t open_requests() const;

 private:
  explicit Session(std::shared_ptr<State> state) : st_(std::move(state)) {}
  // Waits for an abandoned observation pass; its error goes to next_event.
  // Abandoned itself, it rethrows the cancellation and leaves the pass (or
  // its outcome) for the next call.
  kelvo_base::Task<void> settle();

  std::shared_ptr<State> st_;
  kelvo_base::Pending<void> pass_;
  std::exception_ptr pass_error_;
};

}  // namespace kelvo_ext_claude_code_backend
