// Reading a file found by walking a workspace or a configuration folder,
// where a FIFO, a socket or a device may stand in a file's place: opening a
// FIFO blocks until a writer comes, and a device may never end. The file is
// opened without blocking and read only when it is a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace kelvo_base {

// What open_regular_file sets `error` to for a file that opened but is not
// a regular file.
inline constexpr int kNotRegularFile = -1;

// Opens `path` for reading (links followed) without waiting: with
// O_NONBLOCK, so that a FIFO opens without a writer (reads of a regular file
// ignore the flag), and refused once open unless it is a regular file. The
// descriptor, and its size in `size` when given; or -1 with `error` set to
// the errno of the open or fstat, or to kNotRegularFile.
int open_regular_file(const std::filesystem::path& path, int& error, std::uint64_t* size = nullptr) noexcept;

// The whole contents of the regular file at `path`; nothing when it does not
// exist, is not a regular file (a folder, FIFO, socket or device) or holds
// more than `max_bytes`. Other failures (no permission, a read error) throw
// kelvo_base::Error naming the file, as read_file does.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// As read_file, for a file that must be there: a missing file throws as
// read_file does, and one that is not a regular file throws "failed to read
// "<path>": not a regular file" instead of blocking or reading forever.
std::string read_required_regular_file(const std::filesystem::path& path);

// What a file people write by hand (configuration, package settings, a
// command, a skill) may hold: one past it is a disk image or a log standing
// in its place, refused rather than loaded whole.
inline constexpr std::size_t kMaxHandWrittenFileBytes = std::size_t{16} << 20;

// The same, refusing also a file of more than `max_bytes`: "failed to read
// "<path>": <size> bytes, more than the <max_bytes> bytes such a file may
// hold".
std::string read_required_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// As read_regular_file, except that a regular file of more than `max_bytes`
// throws as read_required_regular_file does: for a file that may well be
// absent, where one too large to read must still be told of.
std::optional<std::string> read_bounded_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace kelvo_base
