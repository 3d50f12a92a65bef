// Exec's standard output. A reader that stops reading (`kelvo exec --json …
// | sleep 100`) must not hold the run where its writes wait: the turn goes
// on, and Ctrl-C, SIGTERM or SIGHUP still end it as interrupted. What the
// output cannot take at once waits, in order, for a writer thread of its own,
// which nothing else waits on; the caller waits only while more than a
// bounded amount is waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kelvo::exec {

// How long a reader may take nothing, once the run was asked to stop, before
// the output left for it is given up.
inline constexpr std::chrono::milliseconds kStalledReaderGrace{1000};

// Hands `text` to standard output, after everything handed before.
void write_stdout(std::string_view text);

// Waits until everything handed to write_stdout is written: false when the
// output was given up (the run was asked to stop and the reader took nothing
// for kStalledReaderGrace). A failed write (a closed descriptor) drops the
// output as a failed fwrite did, and counts as written.
bool flush_stdout();

// What flush_stdout would return when it would return at once (nothing left
// to write); nothing while output still waits for its reader.
std::optional<bool> flushed_stdout();

// The errno of the write that failed and dropped the output; 0 when none did.
int stdout_write_error();

// `on_gone` runs once when a write finds that standard output's reader has
// gone (EPIPE), so that the run stops as at a hangup instead of going on for
// no one. Called under the writer's lock: it may only hand the stop on.
void on_stdout_reader_gone(std::function<void()> on_gone);

// The run was asked to stop: from now on, output whose reader takes nothing
// for kStalledReaderGrace is given up, and waits for it end.
void stdout_stop_requested();

// How long ago the run was asked to stop; nothing when it was not.
std::optional<std::chrono::steady_clock::duration> stdout_stop_requested_since();

// A file of the run's output (the last message, the API transcript) opened
// by `open`, which must pass O_NONBLOCK: a FIFO that no one reads yet is
// waited for, as a shell's redirection waits, but no longer than a stop
// request's grace; `given_up` is then set and -1 returned. The descriptor
// comes back blocking; -1 with errno for any other failure.
int open_output_file(const std::function<int()>& open, const std::filesystem::path& path, bool& given_up);

}  // namespace kelvo::exec
