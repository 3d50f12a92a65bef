// libFuzzer target for reading a thread folder: the input is written as the
// thread's event log (inputs of even length) or as its item-event log (odd
// length) and read the way a load of the thread reads it. The line reader
// yields exactly the input's non-blank lines (trimmed, numbered, the last one
// marked when it has no line feed); every record read is written back to the
// same record; the turns project without failing; metadata inferred from the
// event log and written reads back the same. Unreadable lines only warn (run
// with -close_fd_mask=2). One input in eight follows a blank line long enough
// that the reader's 8 KiB buffer ends inside it, so that short inputs also
// reach lines cut between reads.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvo_api/events/envelope.hpp"
#include "kelvo_api/thread_items.hpp"
#include "kelvo_api/thread_projection.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

namespace fs = std::filesystem;
namespace store = kelvo_ext_jsonl_thread_store::store;

namespace {

constexpr const char* kThreadId = "t1";

struct Line {
  std::string text;
  std::uint64_t number = 0;
  bool complete = false;
  bool operator==(const Line&) const = default;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<Line> model_lines(std::string_view text) {
  std::vector<Line> lines;
  std::uint64_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    ++number;
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) lines.push_back({std::string(line), number, end != std::string_view::npos});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// One folder for the whole run, on a memory file system when there is one.
const fs::path& root() {
  static const fs::path path = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kelvo-jsonl-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "threads" / kThreadId);
    return fs::path(pattern) / "threads";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string padded;
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if ((hash & 7) == 0) {
    constexpr std::size_t kReadBuffer = 8192;
    const std::size_t cut_at = (hash >> 3) % (std::min<std::size_t>(size, kReadBuffer / 2) + 1);
    padded.assign(kReadBuffer - cut_at - 1, ' ');
    padded.push_back('\n');
  }
  padded.append(reinterpret_cast<const char*>(data), size);
  const std::string_view text = padded;
  const fs::path dir = root() / kThreadId;
  const bool item_log = size % 2 == 1;
  const fs::path log = dir / (item_log ? store::kItemEventsFile : store::kEventsFile);
  kelvo_base::write_file_atomic(log, text);

  std::vector<Line> lines;
  store::for_each_jsonl_line(log, "log", [&](std::string_view line, std::uint64_t number, bool complete) {
    lines.push_back({std::string(line), number, complete});
    return true;
  });
  if (lines != model_lines(text)) std::abort();

  if (item_log) {
    const auto items = store::read_jsonl_records<kelvo_api::thread::ThreadItemEvent>(
        log, "item event",
        [](std::string_view line) { return kelvo_base::from_json_text<kelvo_api::thread::ThreadItemEvent>(line); });
    for (const auto& item : items) {
      const std::string written = kelvo_base::to_json_string(item);
      if (!(kelvo_base::from_json_text<kelvo_api::thread::ThreadItemEvent>(written) == item)) std::abort();
    }
    return 0;
  }

  const auto events = store::load_events(root(), kThreadId);
  for (const auto& envelope : events) {
    std::string written;
    kelvo_api::events::append_json(written, envelope);
    if (!(kelvo_api::events::read_event_envelope(written) == envelope)) std::abort();
  }
  (void)kelvo_api::thread::projection::project_turns_from_events(kThreadId, events);

  std::error_code ec;
  fs::remove(dir / store::kMetadataFile, ec);
  const auto inferred = store::load_or_infer_metadata(dir, root(), kThreadId, &events);
  const auto reread = store::load_or_infer_metadata(dir, root(), kThreadId, &events);
  if (!(reread == inferred)) std::abort();
  return 0;
}
