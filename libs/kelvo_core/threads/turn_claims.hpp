// Which process runs a stored turn. Several processes may share one thread
// (the terminal UI in one terminal, `kelvo exec resume` in another), and a
// turn whose lifecycle record says "running" may be live in any of them. A
// process claims each turn it starts by holding a lock on a small file in the
// thread's folder for as long as the turn runs; the lock dies with its owner,
// so a crash leaves a turn that nobody claims, and only such a turn needs
// recovery.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace kelvo_core::threads {

// Held while the turn runs; dropping it releases the turn. Write the turn's
// last lifecycle record before dropping it: a process that then finds the
// turn unclaimed reads that record.
class TurnClaim {
 public:
  TurnClaim(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TurnClaim();
  TurnClaim(const TurnClaim&) = delete;
  TurnClaim& operator=(const TurnClaim&) = delete;

 private:
  int fd_;
  std::filesystem::path path_;
};

// The claim file of a turn: "<thread root>/<thread id>/.turn-<turn id>.lock".
std::filesystem::path turn_claim_path(const std::filesystem::path& thread_root, std::string_view thread_id,
                                      std::string_view turn_id);

// Claims the turn for this process. Nothing when the store keeps no local
// folder (`thread_root` empty), the thread has no folder or the ids cannot
// name files: the turn then runs unclaimed, as a turn of an older program.
std::shared_ptr<TurnClaim> claim_turn(const std::filesystem::path& thread_root, std::string_view thread_id,
                                      std::string_view turn_id) noexcept;

// Removes the claim file an ended process left behind (its turn is taken
// over); nothing for ids that cannot name files.
void remove_stale_turn_claim(const std::filesystem::path& thread_root, std::string_view thread_id,
                             std::string_view turn_id) noexcept;

// Whether a live process (this one included) holds the turn's claim.
bool turn_claimed(const std::filesystem::path& thread_root, std::string_view thread_id,
                  std::string_view turn_id) noexcept;

}  // namespace kelvo_core::threads
