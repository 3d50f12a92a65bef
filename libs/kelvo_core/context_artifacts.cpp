/*
 * Picks the store or folder for context artifacts and keeps each artifact on disk as a content
 * file beside a JSON record. There is no index: a lookup walks the root for records, and the
 * record found gives the path of its content. Creation writes the content first and the record
 * last, so an artifact can be found only once its content is complete. The read, tail and grep
 * views check thread and path, load the whole content, split it into lines and cut one page with
 * page_lines. Append and delete pass the same two checks before they touch the content.
 */
#include "kelvo_core/context_artifacts.hpp"

#include "kelvo_api/thread_store.hpp"

namespace kelvo_core::context_artifacts {

// The variables are tested for being set, not for holding text. The last fallback is a relative
// path, so the folder then depends on the working directory of the process.
std::filesystem::path default_context_artifact_dir(const kelvo_config::EnvLookup& env) {
  if (auto data_dir = env("KELVO_DATA_DIR")) return std::filesystem::path(*data_dir) / "context-artifacts";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".kelvo" / "context-artifacts";
  return std::filesystem::path(".kelvo") / "context-artifacts";
}

ContextArtifactPlacement choose_context_artifact_placement(const kelvo_api::thread::ThreadStore* store,
                                                           const kelvo_config::EnvLookup& env) {
  ContextArtifactPlacement placement;
  if (store != nullptr) {
    if (auto own = store->context_artifact_store()) {
      // Returning here leaves root empty and thread_store_layout false, so a caller must look at
      // thread_store_own first.
      placement.thread_store_own = std::move(own);
      return placement;
    }
    // An empty path is how a thread store says it has no local folder. The choice then falls
    // through to the default folder, as it does for a null store.
    if (auto root = store->local_thread_root(); !root.empty()) {
      placement.root = std::move(root);
      placement.thread_store_layout = true;
      return placement;
    }
  }
  // thread_store_layout stays false on this path, so turn folders sit directly in the thread
  // folder.
  placement.root = default_context_artifact_dir(env);
  return placement;
}

}  // namespace kelvo_core::context_artifacts

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>

#include "kelvo_base/append_whole.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/uuid.hpp"

namespace kelvo_core::context_artifacts {

namespace {

using kelvo_api::artifacts::ContextArtifact;

constexpr std::uint64_t kMaxPageLines = 200;

// Keeps a page at 1 to 200 lines: a limit of 0 becomes 1, so paging still moves forward, and 1000
// becomes 200.
std::uint64_t clamp_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, kMaxPageLines); }

[[noreturn]] void throw_io(const std::string& what, const std::filesystem::path& path, const std::error_code& error) {
  throw kelvo_base::Error(what + " " + path.string() + ": " + error.message());
}

// Pads the number to five columns so that the text lines up: 7 gives four spaces and "7: ".
// Numbers of six digits or more are kept whole and shift their line to the right.
std::string numbered(std::uint64_t number, const std::string& line) {
  std::string digits = std::to_string(number);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), ' ');
  return digits + ": " + line;
}

// One window cut from a list of lines. `end` is the zero-based index just past the last line
// shown, which makes it the offset of the next page too; `total` counts the whole list, not the
// window.
struct Page {
  std::string text;
  bool truncated = false;
  std::uint64_t end = 0;
  std::uint64_t shown = 0;
  std::uint64_t total = 0;
};

Page page_lines(const std::vector<std::string>& lines, std::uint64_t offset, std::uint64_t limit, bool footer = true) {
  Page page;
  page.total = lines.size();
  const std::uint64_t start = std::min<std::uint64_t>(offset, page.total);
  // The sum stops at the largest value instead of wrapping, since a wrapped sum would put `end`
  // before `start` and make `shown` huge.
  page.end = std::min<std::uint64_t>(kelvo_base::saturating_add(start, limit), page.total);
  for (std::uint64_t i = start; i < page.end; ++i) {
    if (i > start) page.text += '\n';
    page.text += lines[i];
  }
  page.shown = page.end - start;
  if (kelvo_base::saturating_add(start, limit) < page.total) {
    page.truncated = true;
    if (footer) {
      if (!page.text.empty()) page.text += '\n';
      page.text += "[showing lines " + std::to_string(start + 1) + "-" + std::to_string(page.end) + " of " +
                   std::to_string(page.total) + "; next_offset=" + std::to_string(page.end) + "]";
    }
  }
  return page;
}

// A record or a content file, which a FIFO or device standing in its place
// must not hang or feed without end; a record is a few hundred bytes, so a
// huge one is no record.
std::string read_whole(const std::filesystem::path& path,
                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
  try {
    return kelvo_base::read_required_regular_file(path, max_bytes);
  } catch (const std::exception& error) {
    // Rethrown with its message alone, so that callers meet one error type whatever the file
    // helper threw.
    throw kelvo_base::Error(error.what());
  }
}

std::string read_record(const std::filesystem::path& path) {
  return read_whole(path, kelvo_base::kMaxHandWrittenFileBytes);
}

}  // namespace

// Several texts can share a result: "a/b" and "a_b" both give "a_b". The folder name therefore
// does not prove which thread owns an artifact; get_scoped compares the unchanged thread id in the
// record instead.
std::string safe_component(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = kelvo_base::decode_utf8(text, at);
    // A byte that does not decode has length 0. Counting it as 1 keeps the loop moving and gives
    // one "_" for that byte.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    const char c = text[at];
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '.' || c == '_');
    out += keep ? c : '_';
    at += length;
  }
  return out;
}

std::vector<std::string> content_lines(std::string_view content) {
  const std::string text = kelvo_base::from_utf8_lossy(content);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    // The test against `start` keeps an empty line from looking at a byte before its own
    // beginning. Only a "\r" right before a line feed is dropped; one at the end of an unfinished
    // last line stays.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::size_t content_line_count(std::string_view content) noexcept {
  // Replacing invalid UTF-8 never makes or takes a line feed, so the bytes
  // as they are give the same count.
  if (content.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  // An unfinished last line has no feed to count, so it adds one: "a\nb" has one feed and two
  // lines, "a\nb\n" has two of each.
  return content.back() == '\n' ? feeds : feeds + 1;
}

// canonical needs both paths to exist, so a missing content file fails here before it is opened or
// removed.
void ensure_under_root(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code error;
  const auto canonical_root = std::filesystem::canonical(root, error);
  if (error) throw_io("failed to resolve", root, error);
  const auto canonical_path = std::filesystem::canonical(path, error);
  if (error) throw_io("failed to resolve", path, error);
  auto r = canonical_root.begin();
  auto p = canonical_path.begin();
  // Compared folder by folder, not as text: with root /data/art, the path /data/art2/x fails at
  // "art2", though a plain prefix test would let it pass. The root itself passes.
  for (; r != canonical_root.end(); ++r, ++p) {
    if (p == canonical_path.end() || *r != *p) throw kelvo_base::Error("artifact path escapes artifact root");
  }
}

// Thread "t 1" and turn "2" under /r give /r/t_1/artifacts/2 in the thread-store layout and
// /r/t_1/2 otherwise. Records are written and deleted through this path, so a change to it
// separates existing records from their artifacts.
std::filesystem::path ContextArtifactStore::turn_dir(std::string_view thread_id, std::string_view turn_id) const {
  std::filesystem::path dir = root_ / safe_component(thread_id);
  if (thread_store_layout_) dir /= "artifacts";
  return dir / safe_component(turn_id);
}

std::vector<std::filesystem::path> ContextArtifactStore::metadata_paths() const {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  // A root that does not exist yet means no artifacts, not a failure; the folders appear with the
  // first create.
  if (!std::filesystem::exists(root_, error) || error) return out;
  std::filesystem::recursive_directory_iterator it(root_, error);
  if (error) throw_io("failed to list", root_, error);
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throw_io("failed to list", root_, error);
    const auto& path = it->path();
    // Content files lie in the same folders and are passed over by their extension. An entry whose
    // type cannot be read is skipped as well, and the next increment resets `error`.
    if (!it->is_regular_file(error) || path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    if (stem.size() > 8 && stem.rfind("artifact-", 0) == 0 && kelvo_base::is_valid_utf8(stem)) out.push_back(path);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a partial list would pass for a full one.
  if (error) throw_io("failed to list", root_, error);
  return out;
}

ContextArtifact ContextArtifactStore::get(std::string_view artifact_id) const {
  for (const auto& path : metadata_paths()) {
    // The file name is matched before anything is parsed, so a damaged record of another artifact
    // does not disturb this lookup. Each call walks the tree under the root again.
    if (path.stem().string() != artifact_id) continue;
    return kelvo_base::from_json_text<ContextArtifact>(read_record(path));
  }
  throw kelvo_base::Error("unknown artifact " + std::string(artifact_id));
}

ContextArtifact ContextArtifactStore::get_scoped(std::string_view thread_id, std::string_view artifact_id) const {
  ContextArtifact artifact = get(artifact_id);
  if (artifact.thread_id != thread_id) {
    throw kelvo_base::Error("artifact " + std::string(artifact_id) + " does not belong to thread " +
                            std::string(thread_id));
  }
  return artifact;
}

void ContextArtifactStore::write_metadata(const ContextArtifact& artifact) {
  const auto path = turn_dir(artifact.thread_id, artifact.turn_id) / (artifact.id + ".json");
  // Readers never see a half-written record; concurrent writers of one
  // artifact take turns.
  std::lock_guard lock(metadata_mutex_);
  kelvo_base::write_file_atomic(path, kelvo_base::to_json_pretty(artifact));
}

ContextArtifact ContextArtifactStore::create_artifact(const kelvo_api::artifacts::NewContextArtifact& request) {
  // The whole content goes through as a single piece, so both ways of creating share the same
  // counting and clean-up.
  return create_artifact_streamed(request, [&](const auto& sink) { sink(request.content); });
}

ContextArtifact ContextArtifactStore::create_artifact_streamed(
    const kelvo_api::artifacts::NewContextArtifact& request,
    const kelvo_api::artifacts::ArtifactContentWriter& write) {
  ContextArtifact artifact;
  artifact.id = "artifact-" + kelvo_base::new_uuid_v4();
  const auto dir = turn_dir(request.thread_id, request.turn_id);
  std::error_code error;
  kelvo_base::create_private_directories(dir, error);
  if (error) throw_io("failed to create", dir, error);
  const auto content_path = dir / (artifact.id + ".txt");
  std::uint64_t bytes = 0;
  std::uint64_t feeds = 0;
  char last = '\n';
  {
    // Tool output may hold anything the tool saw: owner-only, whatever the umask.
    if (const int fd = kelvo_base::open_private_file(content_path, O_WRONLY | O_CLOEXEC); fd >= 0) ::close(fd);
    std::ofstream out(content_path, std::ios::binary | std::ios::trunc);
    try {
      write([&](std::string_view piece) {
        // back() below needs at least one byte, and an empty piece must not change `last`.
        if (piece.empty()) return;
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        bytes += piece.size();
        // Counted as the pieces pass, so the content is not read back. The pieces "a\nb" and "c"
        // give one feed and a last byte of 'c', hence two lines; a line split between pieces
        // counts once.
        feeds += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
        last = piece.back();
      });
    } catch (...) {
      // No content file without its record.
      out.close();
      // The overload with an error code does not throw, so the exception passed on is the writer's
      // own.
      std::filesystem::remove(content_path, error);
      throw;
    }
    // Buffered bytes may fail only when they are flushed. A stream keeps its failed state, so the
    // one test after this also covers the open and every earlier write.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(content_path, error);
      throw kelvo_base::Error("failed to write " + content_path.string());
    }
  }
  artifact.kind = request.kind;
  artifact.thread_id = request.thread_id;
  artifact.turn_id = request.turn_id;
  artifact.byte_count = bytes;
  // As content_line_count counts: a last line without its feed counts too.
  artifact.line_count = bytes == 0 ? 0 : (last == '\n' ? feeds : feeds + 1);
  artifact.source_tool_id = request.source_tool_id;
  artifact.label = request.label;
  artifact.store_path = content_path.string();
  artifact.created_at = kelvo_base::DateTime::now_utc();
  artifact.kelvo_owned = true;
  write_metadata(artifact);
  return artifact;
}

ContextArtifact ContextArtifactStore::append_artifact(std::string_view thread_id, std::string_view artifact_id,
                                                      std::string_view text) {
  ContextArtifact artifact = get_scoped(thread_id, artifact_id);
  ensure_under_root(root_, artifact.store_path);
  {
    // O_APPEND puts each write at the current end of the file, even if another appender has made
    // it longer since it was opened.
    kelvo_base::UniqueFd out(::open(artifact.store_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (out.get() < 0) {
      throw kelvo_base::Error("failed to open " + artifact.store_path + ": " + kelvo_base::os_error_message(errno));
    }
    // Appenders take turns, so that a failed append (a full disk) cuts back
    // only its own piece: the artifact gets all of the text or none of it.
    int error = 0;
    // A signal can interrupt the wait for the lock, which is no failure, so the call is repeated;
    // another error skips the append.
    while (::flock(out.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    if (error == 0) error = kelvo_base::append_whole(out.get(), text);
    // The close runs whether or not the append worked, and it gives up the lock. Its own error is
    // reported only when there is no earlier one to hide.
    if (const int close_error = out.close(); error == 0) error = close_error;
    if (error != 0) {
      throw kelvo_base::Error("failed to write " + artifact.store_path + ": " + kelvo_base::os_error_message(error));
    }
  }
  // Counted anew from the file, because added text may continue an unfinished line: "a" followed
  // by "b\n" is one line, though each part alone counts as one.
  const std::string content = read_whole(artifact.store_path);
  artifact.byte_count = content.size();
  artifact.line_count = content_line_count(content);
  write_metadata(artifact);
  return artifact;
}

std::vector<ContextArtifact> ContextArtifactStore::list_artifacts(std::string_view thread_id) {
  std::vector<ContextArtifact> out;
  for (const auto& path : metadata_paths()) {
    try {
      auto artifact = kelvo_base::from_json_text<ContextArtifact>(read_record(path));
      if (artifact.thread_id == thread_id) out.push_back(std::move(artifact));
    } catch (const std::exception& error) {
      // One damaged record must not hide every other artifact.
      std::cerr << "skipping unreadable artifact metadata " << path.string() << ": "
                << kelvo_base::error_chain_text(error) << "\n";
    }
  }
  // Directory order is unspecified, so the id settles equal times and repeated listings keep the
  // same order.
  std::stable_sort(out.begin(), out.end(), [](const ContextArtifact& a, const ContextArtifact& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return out;
}

std::pair<ContextArtifact, std::string> ContextArtifactStore::read_bytes_scoped(std::string_view thread_id,
                                                                                std::string_view artifact_id) const {
  ContextArtifact artifact = get_scoped(thread_id, artifact_id);
  ensure_under_root(root_, artifact.store_path);
  std::string content = read_whole(artifact.store_path);
  return {std::move(artifact), std::move(content)};
}

kelvo_api::artifacts::ArtifactReadPage ContextArtifactStore::read_artifact(std::string_view thread_id,
                                                                           std::string_view artifact_id,
                                                                           std::uint64_t start_line,
                                                                           std::uint64_t limit) {
  auto [artifact, content] = read_bytes_scoped(thread_id, artifact_id);
  auto lines = content_lines(content);
  // Numbered before the page is cut, so that each line carries its position in the whole content.
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = numbered(i + 1, lines[i]);
  kelvo_api::artifacts::ArtifactReadPage page;
  page.start_line = std::max<std::uint64_t>(start_line, 1);
  page.limit = clamp_limit(limit);
  Page paged = page_lines(lines, page.start_line - 1, page.limit);
  page.artifact = artifact.descriptor();
  page.text = std::move(paged.text);
  page.shown = paged.shown;
  page.total_lines = paged.total;
  page.truncated = paged.truncated;
  if (paged.truncated) page.next_start_line = paged.end + 1;
  return page;
}

kelvo_api::artifacts::ArtifactTailPage ContextArtifactStore::tail_artifact(std::string_view thread_id,
                                                                           std::string_view artifact_id,
                                                                           std::uint64_t count) {
  auto [artifact, content] = read_bytes_scoped(thread_id, artifact_id);
  auto lines = content_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = numbered(i + 1, lines[i]);
  const std::uint64_t n = clamp_limit(count);
  const std::uint64_t total = lines.size();
  const std::uint64_t start = total < n ? 0 : total - n;
  Page paged = page_lines(lines, start, n, false);
  kelvo_api::artifacts::ArtifactTailPage page;
  page.artifact = artifact.descriptor();
  page.text = std::move(paged.text);
  page.start_line = start + 1;
  page.lines = n;
  page.shown = paged.shown;
  page.total_lines = total;
  // The window reaches the last line, so page_lines reports nothing left over; here the flag means
  // that earlier lines were left out.
  page.truncated = n < total;
  return page;
}

kelvo_api::artifacts::ArtifactGrepPage ContextArtifactStore::grep_artifact(std::string_view thread_id,
                                                                           std::string_view artifact_id,
                                                                           std::string_view query,
                                                                           std::uint64_t offset,
                                                                           std::uint64_t limit) {
  if (query.empty()) throw kelvo_base::Error("query is required");
  auto [artifact, content] = read_bytes_scoped(thread_id, artifact_id);
  const auto lines = content_lines(content);
  std::vector<std::string> matches;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A plain, case-sensitive text search, not a pattern. The number is the line's place in the
    // content, so it can be passed to read_artifact as start_line.
    if (lines[i].find(query) != std::string::npos) matches.push_back(std::to_string(i + 1) + ": " + lines[i]);
  }
  kelvo_api::artifacts::ArtifactGrepPage page;
  page.limit = clamp_limit(limit);
  // Pages over the matches, so the offset, the total and the footer count matches and not content
  // lines.
  Page paged = page_lines(matches, offset, page.limit);
  page.artifact = artifact.descriptor();
  page.query = std::string(query);
  page.text = std::move(paged.text);
  page.offset = offset;
  page.shown = paged.shown;
  page.total_matches = paged.total;
  page.truncated = paged.truncated;
  if (paged.truncated) page.next_offset = paged.end;
  return page;
}

bool ContextArtifactStore::delete_artifact(std::string_view thread_id, std::string_view artifact_id) {
  ContextArtifact artifact = get_scoped(thread_id, artifact_id);
  if (!artifact.kelvo_owned) {
    throw kelvo_base::Error("refusing to delete non-Kelvo-owned artifact " + std::string(artifact_id));
  }
  ensure_under_root(root_, artifact.store_path);
  std::error_code error;
  bool removed = std::filesystem::remove(artifact.store_path, error);
  if (error) throw_io("failed to remove", artifact.store_path, error);
  const auto metadata = turn_dir(artifact.thread_id, artifact.turn_id) / (artifact.id + ".json");
  // True when either file was there to remove. A record already gone is no error, and the result
  // then tells whether the content was removed.
  if (std::filesystem::remove(metadata, error)) return true;
  if (error) throw_io("failed to remove", metadata, error);
  return removed;
}

}  // namespace kelvo_core::context_artifacts
