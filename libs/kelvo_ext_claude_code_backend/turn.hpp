// One Claude Code turn as the terminal backend follows it: hook events give
// text, tools and the stop; the screen tells busy from idle; Claude Code's
// transcript gives token usage. ActiveTurn keeps the turn in its stored form,
// queues the matching events and decides when the turn is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_ext_claude_code_backend/hooks.hpp"
#include "kelvo_ext_claude_code_backend/screen.hpp"

namespace kelvo_ext_claude_code_backend::turn {

namespace be = kelvo_api::backend;
using Clock = std::chrono::steady_clock;
using EventQueue = std::deque<be::BackendEvent>;

inline constexpr std::size_t kMaxToolText = 32768;

// A tool's input or result as shown: a string as is, anything else as
// compact JSON; cut to 32 KiB on a character boundary, then "…".
std::string tool_text(const kelvo_base::Json& value);

struct ClaudeUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_creation = 0;
  std::uint32_t cache_read = 0;
  bool has_details = false;
  std::optional<std::uint32_t> thinking;
  friend bool operator==(const ClaudeUsage&, const ClaudeUsage&) = default;
};

// Reads Claude Code's transcript from where it left off; a last line
// without its line feed waits for the next read.
class UsageCursor {
 public:
  struct Reading {
    be::TokenUsage usage;
    std::optional<std::uint32_t> thinking_tokens;
  };
  void reset(std::optional<std::filesystem::path> path, std::uint64_t offset);
  // The turn's usage so far when something changed.
  std::optional<Reading> read(const std::optional<std::filesystem::path>& path);

 private:
  std::vector<std::pair<std::string, ClaudeUsage>> messages_;
  std::optional<std::filesystem::path> path_;
  std::uint64_t offset_ = 0;
  bool skipping_ = false;
};

class ActiveTurn {
 public:
  ActiveTurn(std::string turn_id, std::string prompt, Clock::time_point now);

  const be::BackendHistoryTurn& turn() const noexcept { return turn_; }
  be::BackendHistoryTurn& turn() noexcept { return turn_; }
  const std::string& id() const noexcept { return turn_.id; }
  bool submitted() const noexcept { return !prompt_.has_value(); }
  std::optional<std::string> take_prompt() { return std::exchange(prompt_, std::nullopt); }
  Clock::time_point created() const noexcept { return created_; }

  void admitted(const be::BackendTerminalFrame& frame, const std::optional<std::filesystem::path>& transcript,
                Clock::time_point now);
  void text(EventQueue& events, const std::string& text);
  void observe(const hooks::Event& event, EventQueue& events);
  void start_tool(EventQueue& events, const std::string& id, const std::string& name,
                  std::optional<kelvo_base::Json> input);
  void finish_tool(EventQueue& events, const std::string& id, const std::string& name, std::string output,
                   bool failed);
  void observe_usage(const std::optional<std::filesystem::path>& transcript, EventQueue& events);
  std::optional<std::string> check_completion(const be::BackendTerminalFrame& frame, const screen::Composer& composer,
                                              EventQueue& events, Clock::time_point now);
  void close(const std::string& reason);

 private:
  be::BackendHistoryTurn turn_;
  UsageCursor usage_;
  std::optional<std::string> prompt_;
  std::optional<std::string> outcome_;
  std::optional<std::string> working_status_;
  Clock::time_point created_;
  std::optional<Clock::time_point> admitted_;
  std::optional<Clock::time_point> idle_since_;
  std::set<std::pair<std::string, std::uint64_t>> chunks_;
  std::set<std::string> baseline_;
  bool saw_working_ = false;
};

}  // namespace kelvo_ext_claude_code_backend::turn
