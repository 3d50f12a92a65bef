#include "kelvo_ext_jsonl_thread_store/store/log_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "kelvo_api/events/payloads.hpp"
#include "kelvo_api/thread_projection_where.hpp"
#include "kelvo_api/turn_projection.hpp"
#include "kelvo_base/allocator.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/json_stream.hpp"
#include "kelvo_base/pair_search.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_ext_jsonl_thread_store/store/extension_records.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/item_marks.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_notes.hpp"
#include "kelvo_ext_jsonl_thread_store/store/line_parser.hpp"
#include "kelvo_ext_jsonl_thread_store/store/plain_json.hpp"
#include "kelvo_ext_jsonl_thread_store/store/turn_envelopes.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::events::EventEnvelope;
using kelvo_api::thread::ThreadItemEvent;
using kelvo_api::thread::projection::TurnStep;

// The bytes just before the parsed part, compared on every read: a log
// rewritten with other bytes of the same length or longer is seen as such.
constexpr std::size_t kTailBytes = 64;
// What one read of a log takes at a time.
constexpr std::size_t kReadPiece = 256 * 1024;
// Logs of this many threads stay parsed; the least recently read goes first.
constexpr std::size_t kMostLogs = 16;

bool log_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view log_trim(std::string_view text) noexcept {
  while (!text.empty() && log_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && log_space(text.back())) text.remove_suffix(1);
  return text;
}

// Where this thread's warnings go while a read holds them back (see
// cached_item_marks_held); null: straight to standard error.
thread_local std::vector<std::string>* held_warnings = nullptr;

void log_warn(std::string message) {
  if (held_warnings != nullptr) {
    held_warnings->push_back(std::move(message));
  } else {
    warn(message);
  }
}

[[noreturn]] void log_fail(const std::string& context, int error) {
  kelvo_base::Error failure(os_error(error));
  throw std::move(failure.context(context));
}

// A line's scalar fields in the writer's form ("{\"event_id\":" up to
// ",\"event\":", looked for in the line's first kLinePrefix bytes), which
// load_turns_except's skip reads; empty for any other line.
std::string_view writer_head(std::string_view text) {
  constexpr std::string_view kEventKey = ",\"event\":";
  std::string_view start = text.substr(0, kLinePrefix);
  if (!starts_with_bytes(start, "{\"event_id\":")) return {};
  // A line just scanned knows where its event key stands.
  if (const std::size_t scanned = scanned_event_key(text); scanned != std::string_view::npos) {
    return scanned + kEventKey.size() <= start.size() ? start.substr(0, scanned) : std::string_view();
  }
  const std::size_t event = start.find(kEventKey);
  if (event == std::string_view::npos) return {};
  return start.substr(0, event);
}

template <class T>
struct Record {
  T value;
  // Events only (see writer_head): a view of the line, which lives while
  // the record is handed to the state; a torn line's record, kept for the
  // answer after the line's bytes are gone, holds its own copy instead.
  std::string_view head;
  std::string kept_head;
  std::string_view head_text() const noexcept { return kept_head.empty() ? head : std::string_view(kept_head); }
  // Turn steps parsed on a helper: whether the head names another turn
  // than the payload (see TurnFold), looked at there; -1: not looked at.
  std::int8_t other_turn = -1;
};

// What a record's fold would read of its line's bytes, read on the helper
// thread that parsed it (see PiecesParsed): the fold's thread then reads
// the record alone, not the line bytes another core wrote, scattered
// through a piece.
template <class T>
void settle_on_helper(Record<T>&) {}
void settle_on_helper(Record<TurnStep>& record);
// Whether the fold of a record settled on a helper still reads its line's
// bytes (a view of them, or a head not looked at there).
template <class T>
bool views_its_line(const Record<T>&) {
  return true;
}
bool views_its_line(const Record<TurnStep>& record);

// A log's records as a reader keeps them: every record's value in order
// (a list's answer wants no line heads; a long answer's log has hundreds of
// thousands of records).
template <class T>
struct RecordList {
  std::vector<T> records;
  // Where set, a read from nothing takes room for the records a log of its
  // size mostly holds at once, rather than growing the list a doubling at a
  // time through a long log (each step a copy of all before it). Capped: a
  // log of a few huge lines (a long answer's deltas) would otherwise take
  // room for records it never holds.
  std::uint64_t bytes_per_record = 0;
  static constexpr std::uint64_t kMostReserved = 1u << 15;
  void add(Record<T>&& record) { records.push_back(std::move(record.value)); }
  void expect(std::uint64_t bytes) {
    if (bytes_per_record != 0 && records.empty()) {
      records.reserve(static_cast<std::size_t>(std::min(bytes / bytes_per_record, kMostReserved)));
    }
  }
};

template <class State>
struct Log {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t parsed = 0;       // bytes through the last complete line
  std::uint64_t line_number = 0;  // lines through it
  std::string tail;               // the kTailBytes (or fewer) before `parsed`
  State state;                    // what the complete lines folded into
  std::uint64_t used = 0;         // when last read, for eviction
};

std::int64_t log_nanos(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The `size` bytes at `offset` into `out`; how many came (fewer: the file
// is shorter, or a read failed with errno set).
std::size_t log_read_into(int fd, std::uint64_t offset, std::size_t size, char* out) {
  std::size_t have = 0;
  while (have < size) {
    ssize_t got = ::pread(fd, out + have, size - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

bool log_read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  const std::size_t have = log_read_into(fd, offset, size, out.data());
  out.resize(have);
  return have == size;
}

// The bytes of a log being read, from the start of the line being cut out:
// each piece is read straight after what is left of the last one, not into
// a buffer of its own and copied over, and the room is not cleared first.
class PieceBuffer {
 public:
  std::string_view view() const noexcept { return {data_.get() + start_, size_}; }
  // Reads `want` bytes at `offset` after the held ones; false: fewer came.
  bool read(int fd, std::uint64_t offset, std::size_t want) {
    if (start_ + size_ + want > capacity_) {
      if (size_ + want > capacity_) {
        const std::size_t grown = std::max(size_ + want, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (size_ != 0) std::memcpy(bigger.get(), data_.get() + start_, size_);
        data_ = std::move(bigger);
        capacity_ = grown;
      } else if (size_ != 0) {
        std::memmove(data_.get(), data_.get() + start_, size_);
      }
      start_ = 0;
    }
    const std::size_t got = log_read_into(fd, offset, want, data_.get() + start_ + size_);
    size_ += got;
    return got == want;
  }
  // Holds `text` alone.
  void assign(std::string_view text) {
    start_ = 0;
    size_ = 0;
    if (text.size() > capacity_) {
      data_ = std::make_unique_for_overwrite<char[]>(text.size());
      capacity_ = text.size();
    }
    if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
    size_ = text.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for `total` bytes from the first held one on, made at once.
  void reserve(std::size_t total) {
    if (total <= capacity_ - start_) return;
    auto room = std::make_unique_for_overwrite<char[]>(total);
    if (size_ != 0) std::memcpy(room.get(), data_.get() + start_, size_);
    data_ = std::move(room);
    capacity_ = total;
    start_ = 0;
  }
  // Keeps only the first `count` held bytes.
  void keep_front(std::size_t count) noexcept { size_ = std::min(size_, count); }
  // Lets go of the first `count` held bytes.
  void drop_front(std::size_t count) noexcept {
    start_ += count;
    size_ -= count;
    if (size_ == 0) start_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // where the held bytes begin in data_
  std::size_t size_ = 0;
};

// A line's bytes: a line held whole, or one of a megabyte and more left in
// its file (see LinesAhead), of which only the first bytes are held and the
// rest is read a piece at a time where a reader asks for it: a long answer's
// line is then never held whole beside the value its parse builds.
class LineBytes {
 public:
  explicit LineBytes(std::string_view line) noexcept : head_(line), size_(line.size()) {}
  LineBytes(int fd, std::uint64_t offset, std::size_t size, std::string_view head) noexcept
      : fd_(fd), offset_(offset), head_(head.substr(0, size)), size_(size) {}

  std::size_t size() const noexcept { return size_; }
  // The bytes held: the line's first ones (all of it when held whole).
  std::string_view head() const noexcept { return head_; }

  // Whether the line holds `bytes` at `at`; false also where the file came short.
  bool holds_at(std::size_t at, std::string_view bytes) const {
    if (at > size_ || size_ - at < bytes.size()) return false;
    if (at < head_.size()) {
      const std::size_t held = std::min(bytes.size(), head_.size() - at);
      if (std::memcmp(head_.data() + at, bytes.data(), held) != 0) return false;
      at += held;
      bytes.remove_prefix(held);
    }
    if (bytes.empty()) return true;
    scratch_.resize(bytes.size());
    return log_read_into(fd_, offset_ + at, bytes.size(), scratch_.data()) == bytes.size() &&
           std::memcmp(scratch_.data(), bytes.data(), bytes.size()) == 0;
  }

  // Hands the bytes from `from` on to `piece`, in order, a piece at a time;
  // false where the file came short.
  template <class Piece>
  bool each_piece(std::size_t from, Piece&& piece) const {
    from = std::min(from, size_);
    if (from < head_.size()) {
      piece(head_.substr(from));
      from = head_.size();
    }
    if (from == size_) return true;
    const auto room = std::make_unique_for_overwrite<char[]>(kReadPiece);
    while (from < size_) {
      const std::size_t want = std::min(kReadPiece, size_ - from);
      if (log_read_into(fd_, offset_ + from, want, room.get()) != want) return false;
      piece(std::string_view(room.get(), want));
      from += want;
    }
    return true;
  }

  // Appends the bytes from `from` on to `out`; false where the file came short.
  bool append_from(std::size_t from, std::string& out) const {
    from = std::min(from, size_);
    if (from < head_.size()) {
      out.append(head_.substr(from));
      from = head_.size();
    }
    const std::size_t before = out.size();
    out.resize(before + (size_ - from));
    return log_read_into(fd_, offset_ + from, size_ - from, out.data() + before) == size_ - from;
  }

  // The line's value as parse_json_marking_duplicates reads it, parsed a
  // piece at a time; nothing where the file came short. Throws JsonError.
  std::optional<kelvo_base::Json> parse() const {
    kelvo_base::JsonStreamParser parser(true);
    parser.expect_size(size_);
    if (!each_piece(0, [&parser](std::string_view piece) { parser.feed(piece); })) return std::nullopt;
    return parser.finish();
  }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // in the file, of the line's first byte
  std::string_view head_;
  std::size_t size_ = 0;
  mutable std::string scratch_;  // the file's bytes holds_at compares
};

// One line of a log's bytes from `start` on: its text, trimmed; where the
// next line starts; whether it has its line end (else it is the log's last,
// and `last` is set); whether it is parsed (not blank, not one `pass` names).
// Nothing where its line end is in a piece still to be read. The bytes
// before `clean` are known to hold no line end: a line longer than a piece
// is searched once, not again from its start after every read.
struct CutLine {
  std::string_view text;
  std::size_t next = 0;
  bool complete = false;
  bool parsed = false;
};

std::optional<CutLine> cut_line(std::string_view bytes, std::size_t start, bool last,
                                bool (*pass)(std::string_view), std::size_t clean = 0) {
  const std::size_t newline = bytes.find('\n', std::max(start, clean));
  const bool complete = newline != std::string_view::npos;
  if (!complete && !last) return std::nullopt;
  const std::size_t end = complete ? newline : bytes.size();
  const std::string_view text = log_trim(bytes.substr(start, end - start));
  return CutLine{text, complete ? newline + 1 : bytes.size(), complete,
                 !text.empty() && (pass == nullptr || !pass(text))};
}

// Logs with at least this many bytes to parse have them read and cut into
// lines by a thread of their own (see LinesAhead); 0: never.
std::atomic<std::uint64_t> lines_ahead_least{std::uint64_t{1} << 20};

// A long log's bytes read, cut into lines and sorted (blank lines and those
// `pass` names are counted, not handed over) on a thread of its own, a few
// pieces ahead of the thread that parses them. That work allocates nothing
// per line, so the two threads do not contend for the allocator, and the
// parse no longer waits for the file's reads. A `look` (optional) notes
// each handed-over line for its parse (line_notes.hpp): this thread mostly
// waits for the parse, so a check moved here shortens the read.
class LinesAhead {
 public:
  struct Line {
    std::size_t start = 0;  // in the piece's bytes
    std::size_t size = 0;
    std::uint64_t number = 0;  // its line number
    std::uint64_t end = 0;     // the file offset just after its line end; 0: a torn last line
    // A line left in the file (see cut): its first byte's file offset and
    // its size; the piece holds its first bytes. 0: the piece holds it all.
    std::uint64_t from = 0;
    std::size_t left = 0;
  };
  struct Piece {
    PieceBuffer bytes;
    std::vector<Line> lines;
    // A look's note of each line, by its place in `lines`; empty where no
    // look ran. Apart from the lines: a line written and read by two
    // threads is then a few words, not the note's bytes each time.
    std::vector<LineNote> notes;
    std::uint64_t lines_through = 0;  // lines counted through its last complete one
    std::uint64_t parsed = 0;         // the file offset just after that line; 0: no complete line
    int error = 0;                    // the file came shorter: errno (or EIO); ends the read
    std::string_view text(const Line& line) const noexcept { return bytes.view().substr(line.start, line.size); }
    // Empty again for the next piece; its room is kept.
    void reuse() {
      bytes.assign({});
      lines.clear();
      notes.clear();
      lines_through = 0;
      parsed = 0;
      error = 0;
    }
  };

  // `leave_long`: a complete line of a megabyte and more is left in the
  // file, its first bytes alone handed over (its reader reads the rest).
  LinesAhead(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t line_number,
             bool (*pass)(std::string_view), LineLook look, bool leave_long = false)
      : thread_([this, fd, from, size, line_number, pass, look, leave_long](std::stop_token stop) {
          std::exception_ptr failure;
          try {
            cut(stop, fd, from, size, line_number, pass, look, leave_long);
          } catch (...) {
            failure = std::current_exception();
          }
          std::lock_guard lock(mutex_);
          failure_ = failure;
          finished_ = true;
          ready_.notify_all();
        }) {}
  // The thread is stopped and joined first (thread_ is the last member).
  ~LinesAhead() = default;
  LinesAhead(const LinesAhead&) = delete;
  LinesAhead& operator=(const LinesAhead&) = delete;

  // The next piece, in file order; false once all were handed over. The
  // piece handed back is let go of before the wait, so that the read of
  // the next one may take its room.
  bool next(Piece& piece) {
    give_back(std::move(piece));
    return take(piece, {});
  }

  // A piece taken and parsed, handed back for its room.
  void give_back(Piece&& piece) {
    std::unique_lock lock(mutex_);
    held_ -= piece.bytes.view().size();
    if (piece.bytes.capacity() > kMostAhead) {
      // A long line's room: not kept for lines mostly a few hundred bytes long.
      lock.unlock();
      piece = Piece{};
      lock.lock();
    } else {
      spares_.push_back(std::move(piece));
    }
    // Woken only when it waits for bytes: a wake for nothing per piece
    // costs a log of short lines a context switch each time.
    if (waiting_for_bytes_) room_.notify_one();
  }

  // The next piece, in file order, into `piece` (empty); false once all
  // were handed over, or when `stop` is asked for.
  bool take(Piece& piece, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait(lock, stop, [this] { return !pieces_.empty() || finished_; })) return false;
    if (pieces_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    piece = std::move(pieces_.front());
    pieces_.pop_front();
    room_.notify_one();
    return true;
  }

 private:
  // Pieces handed over and not yet taken, at most, and the size each is
  // read in: with the one being parsed and the one being cut, about half a
  // megabyte held, and a handover every few hundred lines.
  static constexpr std::size_t kAhead = 2;
  static constexpr std::size_t kPiece = 128 * 1024;
  // The bytes held ahead of the parse, at most, counting the piece it
  // parses: a piece grows past this only while no other is held. Pieces
  // of lines shorter than a piece (each at most a piece and the start of a
  // line carried over) stay well within it; lines of a megabyte and more
  // (a long answer's, tens of megabytes each) are held one at a time rather
  // than one parsed, two handed over and one cut.
  static constexpr std::size_t kMostAhead = 8 * kPiece;

  void cut(const std::stop_token& stop, int fd, std::uint64_t from, std::uint64_t size, std::uint64_t line_number,
           bool (*pass)(std::string_view), LineLook look, bool leave_long) {
    std::string carry;  // the start of a line the last piece cut off
    std::uint64_t read_to = from;
    std::uint64_t at = from;  // the file offset of the next piece's first byte
    Piece piece;
    std::size_t clean = 0;  // the piece's bytes searched for a line end in vain
    while (read_to < size && !stop.stop_requested()) {
      if (piece.bytes.view().empty() && piece.lines.empty()) {
        piece.bytes.assign(carry);
        clean = carry.size();
        carry.clear();
      }
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - read_to));
      if (clean > kMostAhead) {
        // A line of a megabyte and more: its end is looked for in the file
        // first, and the rest of it read at once into room of its size, not
        // into room doubled a piece at a time (each step a copy of the line
        // so far beside its new room, the last up to twice the line).
        // (Nothing more to be had: the read below comes short and says so.)
        const std::uint64_t end = line_end(fd, read_to, size);
        if (leave_long && pass == nullptr && look == nullptr) {
          if (const std::size_t left = left_line(fd, piece.bytes.view(), at, end); left != 0) {
            // Its first bytes go over alone; the read goes on after it.
            ++line_number;
            piece.lines.push_back(Line{0, piece.bytes.view().size(), line_number, end, at, left});
            piece.lines_through = line_number;
            piece.parsed = end;
            read_to = end;
            at = end;
            if (!hand_over(stop, std::move(piece))) break;
            piece = spare();
            continue;
          }
        }
        want = std::max(want, static_cast<std::size_t>(end - read_to));
        piece.bytes.reserve(piece.bytes.view().size() + want);
      }
      if (!room_for(stop, piece.bytes.view().size() + want)) break;
      errno = 0;
      if (!piece.bytes.read(fd, read_to, want)) {
        piece.error = errno == 0 ? EIO : errno;
        piece.lines.clear();
        piece.notes.clear();
        piece.parsed = 0;
        piece.lines_through = line_number;
        hand_over(stop, std::move(piece));
        break;
      }
      read_to += want;
      const bool last = read_to == size;
      const std::string_view bytes = piece.bytes.view();
      std::size_t start = 0;
      while (start < bytes.size()) {
        const std::optional<CutLine> cut = cut_line(bytes, start, last, pass, clean);
        if (!cut) break;  // the rest of the line is in the next piece
        start = cut->next;
        if (cut->complete) ++line_number;
        if (cut->parsed) {
          piece.lines.push_back(Line{static_cast<std::size_t>(cut->text.data() - bytes.data()), cut->text.size(),
                                     cut->complete ? line_number : line_number + 1,
                                     cut->complete ? at + start : 0});
          if (look != nullptr) look(cut->text, piece.notes.emplace_back());
        }
        if (!cut->complete) break;
        piece.parsed = at + start;
      }
      if (start == 0 && !last) {
        clean = bytes.size();
        continue;  // no line end yet: the piece grows
      }
      piece.lines_through = line_number;
      carry.assign(bytes.substr(start));
      piece.bytes.keep_front(start);
      at += start;
      if (!hand_over(stop, std::move(piece))) break;
      piece = spare();
    }
  }

  // Waits until a piece of `bytes` may be held beside those handed over
  // and the one parsed; false: stopped.
  bool room_for(const std::stop_token& stop, std::size_t bytes) {
    if (bytes <= 2 * kPiece) return true;  // within what the handovers allow for
    std::unique_lock lock(mutex_);
    waiting_for_bytes_ = true;
    const bool room = room_.wait(lock, stop, [this, bytes] { return held_ == 0 || held_ + bytes <= kMostAhead; });
    waiting_for_bytes_ = false;
    return room;
  }

  // The size of the line whose first bytes are `held` (at `at`) and whose
  // line end ends at `end`, where it may be left in the file: it has its
  // line end, and no blank to trim at either end; else 0.
  static std::size_t left_line(int fd, std::string_view held, std::uint64_t at, std::uint64_t end) {
    if (held.empty() || log_space(held.front()) || end <= at + held.size()) return 0;
    char last[2];
    if (log_read_into(fd, end - 2, 2, last) != 2 || last[1] != '\n' || log_space(last[0])) return 0;
    return static_cast<std::size_t>(end - 1 - at);
  }

 public:
  // The file offset just after the line end at or after `from`, else `size`
  // (reads from the page cache: a second pass over the line, beside a copy
  // of it saved).
  static std::uint64_t line_end(int fd, std::uint64_t from, std::uint64_t size) {
    constexpr std::size_t kLook = 1 << 20;
    const auto look = std::make_unique_for_overwrite<char[]>(kLook);
    for (std::uint64_t at = from; at < size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kLook, size - at));
      const std::size_t got = log_read_into(fd, at, want, look.get());
      if (const void* newline = std::memchr(look.get(), '\n', got); newline != nullptr) {
        return at + static_cast<std::size_t>(static_cast<const char*>(newline) - look.get()) + 1;
      }
      if (got < want) return at + got;  // shorter now: the read after this one tells
      at += got;
    }
    return size;
  }

 private:
  bool hand_over(const std::stop_token& stop, Piece&& piece) {
    std::unique_lock lock(mutex_);
    if (!room_.wait(lock, stop, [this] { return pieces_.size() < kAhead; })) return false;
    held_ += piece.bytes.view().size();
    pieces_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }

  // A piece handed back, its room kept.
  Piece spare() {
    std::lock_guard lock(mutex_);
    Piece piece;
    if (!spares_.empty()) {
      piece = std::move(spares_.back());
      spares_.pop_back();
    }
    piece.reuse();
    return piece;
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any room_;
  std::deque<Piece> pieces_;
  std::vector<Piece> spares_;
  std::size_t held_ = 0;  // the bytes of the pieces handed over and not yet handed back
  bool waiting_for_bytes_ = false;  // the cutting thread waits in room_for
  bool finished_ = false;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it stops and is joined before the rest goes
};

// The records of one line as read_jsonl_records takes them, each handed to
// `sink`: one value, or several one after another; a complete line that
// does not parse is skipped with a warning, a torn one ends the read (false).
// `parse` may take the line's number too.
template <class T, class Parse, class Sink>
bool parse_line(std::string_view text, std::uint64_t line_number, bool complete, const fs::path& path,
                std::string_view label, Parse& parse, Sink& sink, bool with_head) {
  const auto failed = [&](const std::string& why) {
    if (!complete) return false;
    log_warn("warning: skipped unreadable " + std::string(label) + " record in " + path.string() + ":" +
         std::to_string(line_number) + ": " + why);
    return true;
  };
  // After the line's parse, which may have learnt where its head ends.
  const auto head = [&] { return with_head ? writer_head(text) : std::string_view(); };
  if constexpr (std::is_invocable_v<Parse&, std::string_view, std::uint64_t>) {
    // A parse that takes the line's number judges the whole line itself.
    T value = parse(text, line_number);
    sink(Record<T>{std::move(value), head(), {}});
    return true;
  } else {
    try {
      T value = parse(text);
      sink(Record<T>{std::move(value), head(), {}});
      return true;
    } catch (const std::exception& first_error) {
      const std::string_view line_head = head();
      const std::vector<std::string_view> pieces = split_json_values(text);
      if (pieces.size() < 2) return failed(first_error.what());
      for (std::string_view piece : pieces) {
        try {
          sink(Record<T>{parse(piece), line_head, {}});
        } catch (const std::exception& error) {
          // As read_jsonl_records: the values before the bad one stay.
          return failed(error.what());
        }
      }
      return true;
    }
  }
}

// Threads that parse a long log's pieces beside its read, for the reads
// that ask for them, where threads allocate apart (kelvo_base/allocator.hpp):
// three kept a resume's fold of a 1,000-turn log fed (more gained nothing).
constexpr std::size_t kParseHelpers = 3;
// The other long reads of a resume (its item marks and extension states)
// run beside that fold and end well before it: with three helpers each they
// took cores and fresh pages the fold's helpers waited for, and a resume of
// 5,000 turns ended its fold about a millisecond later for about 300 more
// page faults. Two keep them ahead of the fold still.
constexpr std::size_t kBesideFoldHelpers = 2;
// Set by tests: that many whatever the allocator; kProgramsOwn: as above.
constexpr std::size_t kProgramsOwn = std::numeric_limits<std::size_t>::max();
std::atomic<std::size_t> log_parse_helpers{kProgramsOwn};

// Set by tests: the bytes of the helpers' pieces (0: PiecesParsed's own).
std::atomic<std::uint64_t> log_parse_piece_bytes{0};

template <class T>
std::size_t parse_helpers() noexcept {
  const std::size_t set = log_parse_helpers.load(std::memory_order_relaxed);
  if (set != kProgramsOwn) return set;
  if (!kelvo_base::threads_allocate_apart()) return 0;
  return std::is_same_v<T, kelvo_api::thread::projection::TurnStep> ? kParseHelpers : kBesideFoldHelpers;
}

// A long log's pieces parsed by helper threads, and handed to the reader in
// file order with their records and warnings, which it folds in as its own
// parse would have: the fold, the warnings' order and the read's
// bookkeeping stay on the reader. Each helper reads and cuts its pieces
// itself, so that no one thread reads the whole log: a piece is a stretch
// of the file (kPiece bytes) and holds the lines that start within it, the
// last one read on to its end. Its lines are numbered from the piece's
// start, and the reader numbers them from the log's once the pieces before
// are through; a piece that warned is parsed again by the reader, whose
// warnings then name the lines' own numbers. A parse it is handed is called
// on several threads at once, and each helper's own lately-seen values and
// stamps are its own (they only spare work).
template <class T>
class PiecesParsed {
 public:
  struct Parsed {
    LinesAhead::Piece piece;
    std::vector<Record<T>> records;    // of its lines, in order
    std::vector<std::string> warnings;  // likewise
    // The records and warnings through each line parsed, by its place.
    std::vector<std::size_t> record_ends;
    std::vector<std::size_t> warning_ends;
    std::exception_ptr failure;  // the parse of the last line in record_ends threw
    std::exception_ptr read_failure;  // the piece's read threw: thrown in its place
  };
  // Parses a piece's lines into the rest of `parsed`; throws nothing.
  using Work = std::function<void(Parsed& parsed)>;

  PiecesParsed(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t line_number, std::size_t helpers,
               Work work)
      : fd_(fd),
        from_(from),
        size_(size),
        piece_(log_parse_piece_bytes.load(std::memory_order_relaxed) != 0
                   ? log_parse_piece_bytes.load(std::memory_order_relaxed)
                   : kPiece),
        long_past_(2 * piece_),
        count_(size > from ? (size - from + piece_ - 1) / piece_ : 0),
        lines_before_(line_number),
        work_(std::move(work)),
        window_(helpers + 2) {
    for (std::size_t i = 0; i < helpers; ++i) {
      helpers_.emplace_back([this](const std::stop_token& stop) { help(stop); });
    }
  }
  // The helpers are stopped and joined first (helpers_ is the last member).
  ~PiecesParsed() = default;
  PiecesParsed(const PiecesParsed&) = delete;
  PiecesParsed& operator=(const PiecesParsed&) = delete;

  // The next piece parsed, in file order, its lines numbered from the log's
  // start (the last one handed back first); null once all were handed over.
  // A failure of a piece's read is thrown in its place.
  Parsed* next() {
    if (current_) {
      give_back(std::move(current_->piece));
      std::lock_guard lock(mutex_);
      // Its lists' room serves a later piece; what its records were moved
      // out of is let go there, on a helper.
      spare_parsed_.push_back(std::move(current_));
      ++handed_;
      if (waiting_ != 0) room_.notify_all();
    }
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return done_.contains(handed_) || handed_ == count_; });
      const auto found = done_.find(handed_);
      if (found == done_.end()) return nullptr;
      current_ = std::move(found->second);
      done_.erase(found);
    }
    Parsed& parsed = *current_;
    if (parsed.read_failure) std::rethrow_exception(parsed.read_failure);
    LinesAhead::Piece& piece = parsed.piece;
    for (LinesAhead::Line& line : piece.lines) line.number += lines_before_;
    piece.lines_through += lines_before_;
    lines_before_ = piece.lines_through;
    if (!parsed.warnings.empty()) {
      // Its warnings name lines by number: parsed again, numbered now.
      parsed.records.clear();
      parsed.warnings.clear();
      parsed.record_ends.clear();
      parsed.warning_ends.clear();
      parsed.failure = nullptr;
      work_(parsed);
    }
    return current_.get();
  }

 private:
  // The bytes of each piece, twice a reading thread's: a piece costs a
  // handover to a helper and one back to the reader, mostly a wake-up each
  // (microseconds of a helper's time on a virtual machine), and each
  // helper's first pieces the pages of room it has not used before. The
  // turn fold's are twice that again: its long log's pieces, half as many,
  // left it a few percent less to do.
  static constexpr std::uint64_t kPiece =
      std::is_same_v<T, kelvo_api::thread::projection::TurnStep> ? 512 * 1024 : 256 * 1024;
  // What a piece reads past its end at a time for its last line (mostly a
  // few hundred bytes on), and the room it keeps for that.
  static constexpr std::uint64_t kLastLineRead = 16 * 1024;
  static constexpr std::size_t kLastLineRoom = 64 * 1024;

  void help(const std::stop_token& stop) {
    PieceBuffer own_room;  // a parsed piece's bytes that its records no longer read
    while (!stop.stop_requested()) {
      std::uint64_t place = 0;
      {
        std::unique_lock lock(mutex_);
        ++waiting_;
        const bool room =
            room_.wait(lock, stop, [this] { return taken_ >= count_ || taken_ - handed_ < window_; });
        --waiting_;
        if (!room || taken_ >= count_) return;
        place = taken_++;
      }
      std::unique_ptr<Parsed> parsed = spare_parsed();
      parsed->piece = spare();
      if (parsed->piece.bytes.capacity() == 0) std::swap(own_room, parsed->piece.bytes);
      bool read = false;
      try {
        read = read_piece(stop, place, parsed->piece);
      } catch (...) {
        parsed->read_failure = std::current_exception();
        read = true;
      }
      if (!read) return;  // stopped
      if (!parsed->read_failure && parsed->piece.error == 0) {
        work_(*parsed);
        if (settled_apart(*parsed)) {
          // Read into again for this helper's next piece, still in its
          // cache, rather than into a room of the window's another piece
          // holds: the fold's pieces then fill a few rooms, not one each.
          own_room = std::move(parsed->piece.bytes);
          own_room.assign({});
          parsed->piece.bytes = PieceBuffer{};
        }
      }
      std::lock_guard lock(mutex_);
      done_.emplace(place, std::move(parsed));
      if (place == handed_) ready_.notify_one();
    }
  }

  // The lines that start within the piece at `place`, cut as the reading
  // thread cuts them (their numbers counted from the piece's start); false:
  // stopped. A read that comes short sets the piece's error and leaves it
  // no lines.
  bool read_piece(const std::stop_token& stop, std::uint64_t place, LinesAhead::Piece& piece) {
    const std::uint64_t start = from_ + place * piece_;
    const std::uint64_t end = std::min<std::uint64_t>(size_, start + piece_);
    // The held bytes begin at `at`: for a piece after the first, the byte
    // before it, which tells whether a line starts right at its start.
    std::uint64_t at = place == 0 ? start : start - 1;
    const auto fill = [&](std::uint64_t want) {
      const std::uint64_t offset = at + piece.bytes.view().size();
      errno = 0;
      if (piece.bytes.read(fd_, offset, static_cast<std::size_t>(want))) return true;
      piece.error = errno == 0 ? EIO : errno;
      piece.lines.clear();
      piece.parsed = 0;
      piece.lines_through = 0;
      return false;
    };
    // Room for the piece and the end of its last line, taken at once: a line
    // run on past the piece would otherwise double the room, and copy it.
    piece.bytes.reserve(static_cast<std::size_t>(end - at) + kLastLineRoom);
    if (!fill(end - at)) return true;
    if (place != 0) {
      const std::size_t newline = piece.bytes.view().find('\n');
      if (newline == std::string_view::npos || at + newline + 1 >= end) return true;  // no line starts here
      piece.bytes.drop_front(newline + 1);
      at += newline + 1;
    }
    std::uint64_t counted = 0;  // complete lines, from the piece's start
    std::size_t line = 0;       // where the next line starts in the held bytes
    std::size_t clean = 0;      // the held bytes searched for a line end in vain
    while (at + line < end) {
      const std::string_view bytes = piece.bytes.view();
      const std::optional<CutLine> cut = cut_line(bytes, line, at + bytes.size() == size_, nullptr, clean);
      if (!cut) {
        // The line goes on past the held bytes: more of it is read.
        clean = bytes.size();
        const std::uint64_t held_to = at + bytes.size();
        std::uint64_t want = std::min<std::uint64_t>(kLastLineRead, size_ - held_to);
        if (held_to - end > long_past_) {
          if (!own_turn(stop, place)) return false;
          // Its end looked for first, and the rest read at once into room
          // of its size (see LinesAhead::cut).
          want = LinesAhead::line_end(fd_, held_to, size_) - held_to;
          piece.bytes.reserve(bytes.size() + static_cast<std::size_t>(want));
        }
        if (!fill(want)) return true;
        continue;
      }
      if (cut->complete) ++counted;
      if (cut->parsed) {
        piece.lines.push_back(LinesAhead::Line{static_cast<std::size_t>(cut->text.data() - bytes.data()),
                                               cut->text.size(), cut->complete ? counted : counted + 1,
                                               cut->complete ? at + cut->next : 0});
      }
      line = cut->next;
      clean = line;
      if (!cut->complete) break;
      piece.parsed = at + line;
    }
    piece.lines_through = counted;
    return true;
  }

  // Whether nothing the reader does with a parsed piece reads its bytes:
  // it parses a piece that warned again, holds a torn last line's head,
  // and folds records that view their line.
  bool settled_apart(const Parsed& parsed) const {
    if (!parsed.warnings.empty() || parsed.failure) return false;
    const LinesAhead::Piece& piece = parsed.piece;
    if (!piece.lines.empty() && piece.lines.back().end == 0) return false;
    if (piece.bytes.capacity() > piece_ + long_past_) return false;  // a long line's room, let go as give_back does
    return std::none_of(parsed.records.begin(), parsed.records.end(),
                        [](const Record<T>& record) { return views_its_line(record); });
  }

  // Waits until the reader takes `place` next; false: stopped.
  bool own_turn(const std::stop_token& stop, std::uint64_t place) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool turn = room_.wait(lock, stop, [this, place] { return handed_ == place; });
    --waiting_;
    return turn;
  }

  // A piece handed back, its room kept for the next one read (a long line's
  // room is let go).
  void give_back(LinesAhead::Piece&& piece) {
    if (piece.bytes.capacity() > piece_ + long_past_) {
      piece = LinesAhead::Piece{};
      return;
    }
    std::lock_guard lock(mutex_);
    spares_.push_back(std::move(piece));
  }

  // A parse handed back, emptied, or a new one.
  std::unique_ptr<Parsed> spare_parsed() {
    std::unique_ptr<Parsed> parsed;
    {
      std::lock_guard lock(mutex_);
      if (!spare_parsed_.empty()) {
        parsed = std::move(spare_parsed_.back());
        spare_parsed_.pop_back();
      }
    }
    if (!parsed) return std::make_unique<Parsed>();
    parsed->records.clear();
    parsed->warnings.clear();
    parsed->record_ends.clear();
    parsed->warning_ends.clear();
    parsed->failure = nullptr;
    parsed->read_failure = nullptr;
    return parsed;
  }

  LinesAhead::Piece spare() {
    LinesAhead::Piece piece;
    {
      std::lock_guard lock(mutex_);
      if (!spares_.empty()) {
        piece = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    piece.reuse();
    return piece;
  }

  const int fd_;
  const std::uint64_t from_;
  const std::uint64_t size_;
  const std::uint64_t piece_;      // the bytes of each piece
  // A line that runs this far past its piece's end is read only by the
  // piece the reader takes next: one such line is held at a time.
  const std::uint64_t long_past_;
  const std::uint64_t count_;   // the pieces of the bytes from from_ to size_
  std::uint64_t lines_before_;  // the reader's: lines through the pieces handed over
  Work work_;
  const std::uint64_t window_;  // pieces taken and not handed back, at most
  std::mutex mutex_;
  std::condition_variable ready_;      // the reader waits for its next piece
  std::condition_variable_any room_;   // the helpers wait for room in the window, or their turn
  std::map<std::uint64_t, std::unique_ptr<Parsed>> done_;  // by place
  std::vector<LinesAhead::Piece> spares_;
  std::unique_ptr<Parsed> current_;    // the reader's
  std::vector<std::unique_ptr<Parsed>> spare_parsed_;
  std::uint64_t taken_ = 0;            // places given out
  std::uint64_t handed_ = 0;           // pieces the reader is through with
  std::size_t waiting_ = 0;            // helpers waiting on room_
  std::vector<std::jthread> helpers_;  // last: stopped and joined before the rest goes
};

// A piece's lines parsed by a helper (PiecesParsed) as the reader's own
// loop parses them, into its records and warnings; a line `pass` names is
// passed over there, as the cutting thread passes it over otherwise.
template <class T, class Parse>
void parse_piece(typename PiecesParsed<T>::Parsed& parsed, const fs::path& path, std::string_view label, Parse& parse,
                 bool with_head, bool (*pass)(std::string_view)) noexcept {
  const LinesAhead::Piece& piece = parsed.piece;
  auto collect = [&parsed](Record<T>&& record) {
    settle_on_helper(record);
    parsed.records.push_back(std::move(record));
  };
  // The reader parses a piece again where its warnings must name other
  // lines: whatever it holds its own warnings in is held again after.
  struct Held {
    explicit Held(std::vector<std::string>* into) : before(held_warnings) { held_warnings = into; }
    ~Held() { held_warnings = before; }
    std::vector<std::string>* before;
  };
  const Held held(&parsed.warnings);
  try {
    parsed.record_ends.reserve(piece.lines.size());
    parsed.warning_ends.reserve(piece.lines.size());
    for (const LinesAhead::Line& line : piece.lines) {
      const std::string_view text = piece.text(line);
      if (pass == nullptr || !pass(text)) {
        (void)parse_line<T>(text, line.number, line.end != 0, path, label, parse, collect, with_head);
      }
      parsed.record_ends.push_back(parsed.records.size());
      parsed.warning_ends.push_back(parsed.warnings.size());
    }
  } catch (...) {
    // What the line gave before it threw stays, as in the reader's own loop.
    parsed.failure = std::current_exception();
    parsed.record_ends.push_back(parsed.records.size());
    parsed.warning_ends.push_back(parsed.warnings.size());
  }
}

// The records of a log folded into a State (its `add(Record<T>&&)` takes
// each record of a complete line, in order; `make()` gives an empty one). A
// read hands `answer(state, torn)` the state and the records of a torn last
// line (this read's only); `answer(nullptr, {})` stands for a missing log.
template <class T, class State>
class LogCache {
 public:
  // `pass` (optional) names lines whose records the state would not take:
  // they are counted and passed over unparsed. `begin` (optional) is handed
  // the kept state once it is known to hold, before new lines are parsed.
  // `keep` false lets the state go after this read (the answer may move
  // out of it): a log read once in a process costs no copy of it. `look`
  // (optional) notes lines read ahead for the parse (see LinesAhead).
  // `spread` lets helper threads parse a long log's pieces (PiecesParsed):
  // only for a parse that may run on several threads at once. A parse that
  // also reads a LineBytes (its record, or nothing where it cannot) is
  // handed the complete lines of a megabyte and more left in the file; a
  // line it gives nothing for is read whole and parsed as any other.
  template <class Parse, class Make, class Answer, class Begin = void (*)(const State&)>
  auto read(const fs::path& path, std::string_view label, Parse parse, Make make, Answer answer, bool with_head,
            bool (*pass)(std::string_view) = nullptr, Begin begin = [](const State&) {}, bool keep = true,
            LineLook look = nullptr, bool spread = false) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      logs_.erase(path.native());
      return answer(static_cast<State*>(nullptr), std::vector<Record<T>>{});
    }
    int error = 0;
    const int fd = open_regular_file(path, error);
    if (fd < 0) {
      kelvo_base::Error failure(open_failure(error));
      throw std::move(failure.context("open " + std::string(label) + " log " + path.string()));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) log_fail("read " + std::string(label) + " log " + path.string(), errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    auto found = logs_.find(path.native());
    bool fresh = found == logs_.end();
    if (!fresh) {
      Log<State>& log = found->second;
      bool same = log.device == st.st_dev && log.inode == st.st_ino && size >= log.parsed;
      if (same && size == log.parsed) same = log.mtime_ns == log_nanos(st.st_mtim);
      if (same && !log.tail.empty()) {
        std::string now;
        same = log_read_at(fd, log.parsed - log.tail.size(), log.tail.size(), now) && now == log.tail;
      }
      if (!same) {
        logs_.erase(found);
        fresh = true;
      }
    }
    if (fresh) {
      if (logs_.size() >= kMostLogs) evict();
      Log<State> made;
      made.state = make();
      found = logs_.emplace(path.native(), std::move(made)).first;
      found->second.device = st.st_dev;
      found->second.inode = st.st_ino;
    }
    Log<State>& log = found->second;
    log.used = ++clock_;
    log.mtime_ns = log_nanos(st.st_mtim);
    begin(static_cast<const State&>(log.state));

    // The bytes appended since the last read; complete lines join the cache,
    // a torn last one is read for this answer only.
    std::vector<Record<T>> torn;
    bool drop = false;
    if (size > log.parsed) {
      const std::uint64_t base = log.parsed;
      if constexpr (requires { log.state.expect(size - base); }) log.state.expect(size - base);
      auto keep = [&log](Record<T>&& record) { log.state.add(std::move(record)); };
      auto hold = [&torn](Record<T>&& record) {
        record.kept_head.assign(record.head);
        record.head = {};
        // A value that views its line keeps its own copy of what it views.
        if constexpr (requires { record.value.hold(); }) record.value.hold();
        torn.push_back(std::move(record));
      };
      std::optional<LinesAhead> ahead;
      std::optional<PiecesParsed<T>> parsed_ahead;
      if (const std::uint64_t least = lines_ahead_least.load(std::memory_order_relaxed);
          least != 0 && size - base >= least) {
        const std::size_t helpers = spread ? parse_helpers<T>() : 0;
        try {
          if (helpers != 0) {
            parsed_ahead.emplace(fd, base, size, log.line_number, helpers,
                                 [&path, label, &parse, with_head, pass](typename PiecesParsed<T>::Parsed& parsed) {
                                   parse_piece<T>(parsed, path, label, parse, with_head, pass);
                                 });
          } else {
            ahead.emplace(fd, base, size, log.line_number, pass, look, reads_left<Parse>() && !with_head);
          }
        } catch (const std::system_error&) {
          // No thread to be had: this one reads it all.
          parsed_ahead.reset();
        }
      }
      // A piece the file came short for ends the read; one parsed takes the
      // read through its last complete line; the last bytes parsed are kept.
      const auto check_piece = [&](const LinesAhead::Piece& piece) {
        if (piece.error == 0) return;
        // Shorter than its size a moment ago: read again from nothing next time.
        logs_.erase(found);
        log_fail("read " + std::string(label) + " log " + path.string(), piece.error);
      };
      const auto through = [&log](const LinesAhead::Piece& piece) {
        log.line_number = piece.lines_through;
        if (piece.parsed != 0) log.parsed = piece.parsed;
      };
      const auto keep_tail = [&] {
        if (log.parsed == base) return;
        const std::size_t keep_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kTailBytes, log.parsed));
        if (!log_read_at(fd, log.parsed - keep_bytes, keep_bytes, log.tail)) drop = true;
      };
      if (parsed_ahead) {
        while (typename PiecesParsed<T>::Parsed* parsed = parsed_ahead->next()) {
          const LinesAhead::Piece& piece = parsed->piece;
          check_piece(piece);
          std::size_t record = 0;
          std::size_t warning = 0;
          for (std::size_t place = 0; place < parsed->record_ends.size(); ++place) {
            for (; warning < parsed->warning_ends[place]; ++warning) log_warn(std::move(parsed->warnings[warning]));
            const LinesAhead::Line& line = piece.lines[place];
            for (; record < parsed->record_ends[place]; ++record) {
              if (line.end == 0) {
                hold(std::move(parsed->records[record]));
              } else {
                keep(std::move(parsed->records[record]));
              }
            }
            if (parsed->failure && place + 1 == parsed->record_ends.size()) std::rethrow_exception(parsed->failure);
            if (line.end == 0) continue;
            log.line_number = line.number;
            log.parsed = line.end;
          }
          through(piece);
        }
        keep_tail();
      } else if (ahead) {
        LinesAhead::Piece piece;
        while (ahead->next(piece)) {
          check_piece(piece);
          static const LineNote kNoNote{};
          for (std::size_t place = 0; place < piece.lines.size(); ++place) {
            const LinesAhead::Line& line = piece.lines[place];
            if (line.left != 0) {
              if constexpr (reads_left<Parse>()) {
                read_left(fd, piece, line, path, label, parse, keep, with_head, found);
              }
              log.line_number = line.number;
              log.parsed = line.end;
              continue;
            }
            const NotedLine noted(piece.text(line), piece.notes.empty() ? kNoNote : piece.notes[place]);
            if (line.end == 0) {
              (void)parse_line<T>(piece.text(line), line.number, false, path, label, parse, hold, with_head);
              continue;
            }
            (void)parse_line<T>(piece.text(line), line.number, true, path, label, parse, keep, with_head);
            log.line_number = line.number;
            log.parsed = line.end;
          }
          through(piece);
        }
        keep_tail();
      } else {
        read_here(fd, path, label, parse, with_head, pass, log, size, found, keep, hold, drop);
      }
    }
    auto out = answer(&log.state, std::move(torn));
    if (drop || !keep) logs_.erase(found);
    return out;
  }

 private:
  template <class Parse>
  static constexpr bool reads_left() {
    return requires(Parse& parse, const LineBytes& line) {
      { parse(line) } -> std::same_as<std::optional<T>>;
    };
  }

  // A complete line left in the file (LinesAhead): its record from the
  // parse's reading of it in place, else from the line read whole.
  template <class Parse, class Keep>
  void read_left(int fd, const LinesAhead::Piece& piece, const LinesAhead::Line& line, const fs::path& path,
                 std::string_view label, Parse& parse, Keep& keep, bool with_head,
                 typename std::map<std::string, Log<State>>::iterator found) {
    const LineBytes bytes(fd, line.from, line.left, piece.text(line));
    if (std::optional<T> value = parse(bytes)) {
      keep(Record<T>{std::move(*value), {}, {}});
      return;
    }
    std::string text;
    if (!bytes.append_from(0, text)) {
      // Shorter than its size a moment ago: read again from nothing next time.
      logs_.erase(found);
      log_fail("read " + std::string(label) + " log " + path.string(), EIO);
    }
    (void)parse_line<T>(text, line.number, true, path, label, parse, keep, with_head);
  }

  // The one-thread read of what was appended to a log since log.parsed.
  template <class Parse, class Keep, class Hold>
  void read_here(int fd, const fs::path& path, std::string_view label, Parse& parse, bool with_head,
                 bool (*pass)(std::string_view), Log<State>& log, std::uint64_t size,
                 typename std::map<std::string, Log<State>>::iterator found, Keep& keep, Hold& hold, bool& drop) {
    const std::uint64_t base = log.parsed;
    // Read a piece at a time: a long log costs one piece of memory, not
    // its whole size again. `buffer` holds the file from `at` on: the
    // line being cut out, then what was read after it.
    PieceBuffer buffer;
    std::uint64_t at = base;
    std::uint64_t read_to = base;
    std::size_t clean = 0;  // the held bytes searched for a line end in vain
    while (read_to < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, size - read_to));
      errno = 0;
      if (!buffer.read(fd, read_to, want)) {
        // Shorter than its size a moment ago: read again from nothing next time.
        logs_.erase(found);
        log_fail("read " + std::string(label) + " log " + path.string(), errno == 0 ? EIO : errno);
      }
      read_to += want;
      const std::string_view bytes = buffer.view();
      const bool last = read_to == size;
      std::size_t start = 0;
      while (start < bytes.size()) {
        const std::optional<CutLine> cut = cut_line(bytes, start, last, pass, clean);
        if (!cut) break;  // the rest of the line is in the next piece
        if (!cut->complete) {
          if (cut->parsed) {
            (void)parse_line<T>(cut->text, log.line_number + 1, false, path, label, parse, hold, with_head);
          }
          break;
        }
        ++log.line_number;
        if (cut->parsed) (void)parse_line<T>(cut->text, log.line_number, true, path, label, parse, keep, with_head);
        start = cut->next;
        log.parsed = at + start;
      }
      if (last) {
        const std::size_t keep_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kTailBytes, log.parsed));
        if (log.parsed == base) {
          // No complete line appended: the tail stays.
        } else if (log.parsed - at >= keep_bytes) {
          log.tail = std::string(bytes.substr(static_cast<std::size_t>(log.parsed - at) - keep_bytes, keep_bytes));
        } else if (!log_read_at(fd, log.parsed - keep_bytes, keep_bytes, log.tail)) {
          drop = true;  // cannot be checked next time: read whole again
        }
        break;
      }
      buffer.drop_front(start);
      at += start;
      clean = bytes.size() - start;
    }
  }

 public:
  void clear() noexcept {
    std::lock_guard lock(mutex_);
    logs_.clear();
  }

  void forget(const fs::path& path) noexcept {
    std::lock_guard lock(mutex_);
    logs_.erase(path.native());
  }

 private:
  void evict() {
    auto oldest = logs_.begin();
    for (auto it = logs_.begin(); it != logs_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    logs_.erase(oldest);
  }

  std::mutex mutex_;
  std::map<std::string, Log<State>> logs_;
  std::uint64_t clock_ = 0;
};

// What the writer's envelope opens with: a line holds a second record
// where it stands again past the first byte.
constexpr std::string_view kRecordStart = "{\"event_id\":";

// Whether a line, which opens with a brace, closes that brace with its
// last byte and no earlier: outside its strings (escapes followed) every
// bracket it opens is closed, and none closes the first before the end. A
// line cut short never does. Looked at 64 bytes at a time (the last ones
// copied out with zeros after them): masks of its quotes, backslashes and
// brackets (a brace or a square bracket: the two differ in the bit 0x20
// alone), the bytes inside strings from the parity of the quotes up to each.
// The state lives in locals, so that it stays in registers from block to
// block.
struct LineClose {
  std::int64_t depth = 0;
  std::uint64_t in_string = 0;  // all ones where the last block ended inside a string
  bool escape_next = false;     // the last block ended with a backslash escaping the next one's first byte

  // The bytes that a backslash before them escapes (that backslash itself
  // not escaped).
  [[gnu::always_inline]] std::uint64_t escaped(std::uint64_t slashes) noexcept {
    if (slashes == 0 && !escape_next) return 0;
    std::uint64_t escaped = escape_next ? 1 : 0;
    escape_next = false;
    for (slashes &= ~escaped; slashes != 0;) {
      const int i = __builtin_ctzll(slashes);
      if (i == 63) {
        escape_next = true;
        break;
      }
      escaped |= std::uint64_t{1} << (i + 1);
      slashes &= ~(std::uint64_t{3} << i);
    }
    return escaped;
  }

  // One block of `length` bytes at `at` of a line of `size`, `inside` being
  // the parity of its quotes up to each byte; false when the first brace
  // closes before the line's last byte.
  [[gnu::always_inline]] bool take(std::size_t at, std::size_t length, std::size_t size, std::uint64_t inside,
                                   std::uint64_t opens, std::uint64_t closes) noexcept {
    inside ^= in_string;
    in_string = std::uint64_t{0} - ((inside >> (length - 1)) & 1);
    opens &= ~inside;
    closes &= ~inside;
    // Where the block closes fewer brackets than stand open before it, the
    // first brace cannot close within it and the counts alone do: most
    // blocks. The rest (mostly a line's last) are looked at bracket by
    // bracket.
    const int closed = __builtin_popcountll(closes);
    if (depth > closed) {
      depth += __builtin_popcountll(opens) - closed;
      return true;
    }
    for (std::uint64_t each = opens | closes; each != 0; each &= each - 1) {
      const int i = __builtin_ctzll(each);
      depth += ((opens >> i) & 1) != 0 ? 1 : -1;
      if (depth <= 0 && at + static_cast<std::size_t>(i) + 1 != size) return false;
    }
    return true;
  }

  bool closed() const noexcept { return depth == 0 && in_string == 0 && !escape_next; }
};

// The `at`th block's bytes of `text` and their number: the line's own, or
// the last ones copied into `last` with zeros after them.
[[gnu::always_inline]] inline const char* line_block(std::string_view text, std::size_t at, char (&last)[64],
                                                     std::size_t& length) noexcept {
  length = text.size() - at;
  if (length >= 64) {
    length = 64;
    return text.data() + at;
  }
  std::memset(last, 0, sizeof last);
  std::memcpy(last, text.data() + at, length);
  return last;
}

#if defined(__x86_64__)
// One block of the look below: the 64 bytes at `p`, of which the masks keep
// the `length` past the first `shift` (a line's last block, loaded whole
// from its last 64 bytes) at `at` of the line.
// With `starts`, a block also fails where a brace in it begins a second
// record's start (kRecordStart, looked for in `text`, the line).
template <bool starts>
[[gnu::target("avx2,pclmul"), gnu::always_inline]] inline bool close_block_avx2(LineClose& line, const char* p,
                                                                               std::size_t at, std::size_t length,
                                                                               unsigned shift,
                                                                               std::string_view text) noexcept {
  const std::size_t size = text.size();
  const __m256i lower = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i slash = _mm256_set1_epi8('\\');
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  const auto mask = [shift](int low, int high) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(low)) |
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) >>
           shift;
  };
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i fa = _mm256_or_si256(a, lower);
  const __m256i fb = _mm256_or_si256(b, lower);
  const std::uint64_t quotes =
      mask(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, quote)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, quote)));
  // A bracket or a backslash folds into '{' to '}' (so does a bar, which only
  // costs the longer look below).
  const __m256i marks = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(_mm256_min_epu8(fa, close), open), fa),
                                        _mm256_cmpeq_epi8(_mm256_max_epu8(_mm256_min_epu8(fb, close), open), fb));
  if (shift == 0 && _mm256_testz_si256(marks, marks) && !line.escape_next) {
    // No bracket, no backslash: the string the block ends in is told by the
    // parity of its quotes.
    line.in_string ^= std::uint64_t{0} - static_cast<std::uint64_t>(__builtin_popcountll(quotes) & 1);
    return true;
  }
  if constexpr (starts) {
    // Every brace byte, in a string or not, as a search of the bytes finds it.
    std::uint64_t braces =
        mask(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, open)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, open)));
    for (; braces != 0; braces &= braces - 1) {
      const std::size_t from = at + static_cast<std::size_t>(__builtin_ctzll(braces));
      if (size - from >= kRecordStart.size() &&
          std::memcmp(text.data() + from, kRecordStart.data(), kRecordStart.size()) == 0) {
        return false;
      }
    }
  }
  const std::uint64_t slashes =
      mask(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, slash)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, slash)));
  const std::uint64_t unescaped = quotes & ~line.escaped(slashes);
  // The parity of the quotes up to each byte: a carry-less product by all ones.
  const auto inside = static_cast<std::uint64_t>(_mm_cvtsi128_si64(
      _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(unescaped)), _mm_set1_epi8(-1), 0)));
  const std::uint64_t opens =
      mask(_mm256_movemask_epi8(_mm256_cmpeq_epi8(fa, open)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(fb, open)));
  const std::uint64_t closes =
      mask(_mm256_movemask_epi8(_mm256_cmpeq_epi8(fa, close)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(fb, close)));
  return line.take(at, length, size, inside, opens, closes);
}

// The line's brace at its first byte is taken as read: the look begins one
// deep at the second, so that a block with no bracket and no backslash (most
// of an envelope's fields: ids, times, names) costs the parity of its quotes
// alone. A line's last block is its last 64 bytes, not a copy. With
// `starts`, also false where a second record's start (kRecordStart) begins
// at any byte after the first: one pass over the line for both.
template <bool starts = false>
[[gnu::target("avx2,pclmul")]] bool closes_at_end_avx2(std::string_view text) noexcept {
  LineClose line;
  line.depth = 1;
  const std::size_t size = text.size();
  std::size_t at = 1;
  for (; size - at >= 64; at += 64) {
    if (!close_block_avx2<starts>(line, text.data() + at, at, 64, 0, text)) return false;
  }
  if (at < size) {
    const std::size_t length = size - at;
    if (size >= 64) {
      if (!close_block_avx2<starts>(line, text.data() + size - 64, at, length, static_cast<unsigned>(64 - length),
                                    text)) {
        return false;
      }
    } else {
      alignas(32) char last[64] = {};
      std::memcpy(last, text.data() + at, length);
      if (!close_block_avx2<starts>(line, last, at, length, 0, text)) return false;
    }
  }
  return line.closed();
}

#endif

// A block's masks of quotes, backslashes, opening and closing brackets.
struct BlockMasks {
  std::uint64_t quotes = 0;
  std::uint64_t slashes = 0;
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
};

// The look block by block from the line's first byte, with the masks that
// `masks_of` takes from a block's 64 bytes: the SSE2 and the portable look.
template <class MasksOf>
bool closes_at_end_by_blocks(std::string_view text, MasksOf masks_of) noexcept {
  LineClose line;
  alignas(16) char last[64];
  for (std::size_t at = 0; at < text.size(); at += 64) {
    std::size_t length = 0;
    const char* p = line_block(text, at, last, length);
    const BlockMasks masks = masks_of(p);
    std::uint64_t inside = masks.quotes & ~line.escaped(masks.slashes);
    for (int shift = 1; shift < 64; shift *= 2) inside ^= inside << shift;
    if (!line.take(at, length, text.size(), inside, masks.opens, masks.closes)) return false;
  }
  return line.closed();
}

#if defined(__x86_64__)
bool closes_at_end_sse2(std::string_view text) noexcept {
  return closes_at_end_by_blocks(text, [](const char* p) {
    const __m128i lower = _mm_set1_epi8(0x20);
    BlockMasks masks;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i folded = _mm_or_si128(x, lower);
      const auto bits_of = [k](__m128i same) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(same))) << (16 * k);
      };
      masks.quotes |= bits_of(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
      masks.slashes |= bits_of(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
      masks.opens |= bits_of(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
      masks.closes |= bits_of(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    }
    return masks;
  });
}
#else
bool closes_at_end_plain(std::string_view text) noexcept {
  return closes_at_end_by_blocks(text, [](const char* p) {
    BlockMasks masks;
    for (int i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const char folded = static_cast<char>(p[i] | 0x20);
      if (p[i] == '"') masks.quotes |= bit;
      if (p[i] == '\\') masks.slashes |= bit;
      if (folded == '{') masks.opens |= bit;
      if (folded == '}') masks.closes |= bit;
    }
    return masks;
  });
}
#endif

bool closes_at_end(std::string_view text) noexcept {
  if (text.empty() || text.front() != '{') return false;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  return avx2 ? closes_at_end_avx2(text) : closes_at_end_sse2(text);
#else
  return closes_at_end_plain(text);
#endif
}

// The event log folded into its turns, for the turn path: what a thread
// costs in memory is its turns' items, not every envelope of its log. Readers
// take the fold as it is (shared, never changed after): the turns are copied
// outside the lock, on the reader's thread; a fold that a reader still holds
// is copied before it takes new records.
struct TurnFold {
  std::shared_ptr<kelvo_api::thread::projection::TurnProjection> projection;
  std::string thread_id;
  // A turn event whose line, in the writer's form, names another turn than
  // its payload: leaving out one turn's lines would then change other turns,
  // so such a log answers load_turns_except from a whole read.
  bool mixed = false;
  // The streamed answers of turns appended while the thread is open go to
  // a spool (a file once long): a turn then keeps their keys, not their
  // text. A long log read at once keeps its texts as read, as turning them
  // over would cost its read.
  static constexpr std::uint64_t kSpoolReadsUpTo = std::uint64_t{256} << 10;
  std::shared_ptr<kelvo_base::WrittenSpool> spool;
  bool spooling = false;
  void expect(std::uint64_t bytes) { spooling = bytes <= kSpoolReadsUpTo; }
  void add(Record<TurnStep>&& record) {
    if (record.value.kind == TurnStep::Kind::Other) return;
    if (!mixed && record.other_turn >= 0) {
      mixed = record.other_turn != 0;
    } else if (const std::string_view head = record.head_text(); !mixed && !head.empty()) {
      mixed = names_other_turn(head, record.value.turn_id());
    }
    if (projection.use_count() > 1) {
      projection = std::make_shared<kelvo_api::thread::projection::TurnProjection>(*projection);
    }
    if (spooling && record.value.item && !spool) spool = std::make_shared<kelvo_base::WrittenSpool>();
    projection->spool_metadata(spooling ? spool : nullptr);
    projection->add(std::move(record.value));
  }
  static bool names_other_turn(std::string_view head, std::string_view payload_turn) {
    // An id of plain characters is written as it is, between quotes: compared without writing it.
    const bool plain = plain_run(payload_turn.data(), payload_turn.data() + payload_turn.size()) == payload_turn.size();
    if (plain) {
      // The writer's form ends with this id's turn key: no later one can
      // start within a plain id, so it is the last one, and no rfind is needed.
      const std::size_t written = kTurnKey.size() + payload_turn.size() + 2;
      if (head.size() >= written) {
        const std::string_view end = head.substr(head.size() - written);
        if (starts_with_bytes(end, kTurnKey) && end[kTurnKey.size()] == '"' && end.back() == '"' &&
            same_bytes(end.data() + kTurnKey.size() + 1, payload_turn.data(), payload_turn.size())) {
          return false;
        }
      }
    }
    const std::size_t at = head.rfind(kTurnKey);
    if (at == std::string_view::npos || !one_json_string(head.substr(at + kTurnKey.size()))) {
      return false;  // no turn id string at the end: no marker can match the line
    }
    if (plain) {
      const std::string_view tail = head.substr(at + kTurnKey.size());
      return !(tail.size() == payload_turn.size() + 2 && tail.front() == '"' && tail.back() == '"' &&
               tail.substr(1, payload_turn.size()) == payload_turn);
    }
    return !head.ends_with(std::string(kTurnKey) +
                           kelvo_base::to_json_string(kelvo_base::Json(std::string(payload_turn))));
  }
  static bool one_json_string(std::string_view text) {
    if (text.empty() || text.front() != '"') return false;
    std::size_t i = 1;
    while (i < text.size()) {
      if (text[i] == '\\') {
        i += 2;
      } else if (text[i] == '"') {
        return i + 1 == text.size();
      } else {
        ++i;
      }
    }
    return false;
  }
  static constexpr std::string_view kTurnKey = ",\"turn_id\":";
};

void settle_on_helper(Record<TurnStep>& record) {
  if (record.value.kind == TurnStep::Kind::Other) return;
  const std::string_view head = record.head_text();
  record.other_turn = !head.empty() && TurnFold::names_other_turn(head, record.value.turn_id()) ? 1 : 0;
  record.value.hold_near();
}

bool views_its_line(const Record<TurnStep>& record) {
  // TurnFold::add passes over other events, reads the head only where the
  // helper did not, and folds the turn id, which is the step's own once
  // held near; the rest of a step is its own.
  if (record.value.kind == TurnStep::Kind::Other) return false;
  return record.other_turn < 0 || record.value.turn_id().data() == record.value.turn_view.data();
}

}  // namespace

namespace {

// `alone(text, at)`: no second record's start at or after `at`, and the
// line ends where its first value does.
bool outside_turns_with(std::string_view text, bool (*alone)(std::string_view, std::size_t) noexcept) {
  constexpr std::string_view kEvent = ",\"event\":{\"";
  // The five tags, each with its closing quote.
  static constexpr std::string_view kTurnTags[] = {"TurnStarted\"", "TranscriptItemAppended\"", "TurnCompleted\"",
                                                   "TurnFailed\"", "TurnInterrupted\""};
  if (!starts_with_bytes(text, kRecordStart)) return false;
  const std::string_view start(text.data(), std::min(text.size(), kLinePrefix));
  // kEvent holds the envelope's first brace after its own: where the first
  // one stands just so, the key is the envelope's own. Where another brace
  // comes first, a kEvent further on may lie within another field's value
  // (naming some other event than the line's), so the line is parsed.
  const void* brace = std::memchr(start.data() + 1, '{', start.size() - 1);
  const std::size_t at =
      brace == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(brace) - start.data());
  if (at < 9 || start.size() - (at - 9) < kEvent.size() ||
      std::memcmp(start.data() + at - 9, kEvent.data(), kEvent.size()) != 0) {
    return false;
  }
  const std::size_t event = at - 9;
  // Within the line: the whole of kEvent was found in its first bytes.
  const std::string_view tag(text.data() + event + kEvent.size(), text.size() - event - kEvent.size());
  // All five start with a T: most other tags are told by their first letter.
  if (tag.starts_with('T')) {
    for (std::string_view kind : kTurnTags) {
      if (starts_with_bytes(tag, kind)) return false;
    }
  }
  // No brace stands between the first byte and `at`, so neither can a
  // second record's start: the look for one begins at that brace. And the
  // line must end where its first value does: a line cut short (a crash
  // mid-append, then later appends) is parsed, and skipped with the warning
  // a whole read gives.
  return alone(text, at);
}

// outside_turns_with's last look by a search for a second record's start,
// then the look at the line's end.
template <bool (*closes)(std::string_view) noexcept>
bool alone_by_search(std::string_view text, std::size_t at) noexcept {
  if (kelvo_base::find_by_byte_pair(text, kRecordStart, at, 0, 2) != std::string_view::npos) return false;  // '{', 'e'
  return closes(text);
}

#if defined(__x86_64__)
// Both in the one pass: no brace stands between the first byte and `at`.
bool alone_avx2(std::string_view text, std::size_t) noexcept { return closes_at_end_avx2<true>(text); }

bool closes_at_end_sse2_checked(std::string_view line) noexcept {
  return !line.empty() && line.front() == '{' && closes_at_end_sse2(line);
}
#endif

}  // namespace

bool outside_turns(std::string_view text) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
  if (avx2) return outside_turns_with(text, &alone_avx2);
#endif
  return outside_turns_with(text, &alone_by_search<&closes_at_end>);
}

bool outside_turns_without_avx2(std::string_view text) {
#if defined(__x86_64__)
  return outside_turns_with(text, &alone_by_search<&closes_at_end_sse2_checked>);
#else
  return outside_turns(text);
#endif
}

namespace {

// One line of the extension state log as a whole read takes it: its
// records, and the warning when it skips (the rest of) it.
struct ExtensionLine {
  // A line's one record, as nearly every line holds; its records otherwise
  // (a list of one was an allocation per line of a long log).
  std::optional<kelvo_api::extension_state::ExtensionStateRecord> one;
  std::vector<kelvo_api::extension_state::ExtensionStateRecord> records;
  std::string warning;  // empty: the whole line was taken
};

struct ExtensionFold {
  ExtensionStates states;
  void add(Record<ExtensionLine>&& record) { take(states, std::move(record.value)); }
  // Room for a log read from nothing at once: a long thread's holds
  // thousands of records, each moved again at every growth otherwise. A
  // lifecycle record's line is some 420 bytes; most of a long log's lines
  // are those. Kept records grow as usual.
  void expect(std::uint64_t bytes) {
    constexpr std::uint64_t kExtensionLineBytes = 384;
    if (states.records.empty()) states.records.reserve(static_cast<std::size_t>(bytes / kExtensionLineBytes));
  }
  static void take(ExtensionStates& into, ExtensionLine&& line) {
    if (line.one) into.records.push_back(std::move(*line.one));
    for (auto& state : line.records) into.records.push_back(std::move(state));
    if (line.warning.empty()) return;
    into.warnings.push_back(std::move(line.warning));
    if (into.skipped != std::numeric_limits<std::uint64_t>::max()) ++into.skipped;
  }
};

// One record as from_json_text reads it, appended to `into`: a line in the
// writer's form read straight into it, any other without copying its value
// out of the parsed tree (a record's value is most of its size). Throws as
// from_json_text does, `into` then as it was.
void read_extension_state(std::string_view text, std::vector<kelvo_api::extension_state::ExtensionStateRecord>& into) {
  if (read_extension_record(text, into)) return;
  kelvo_base::Json tree = kelvo_base::parse_json_marking_duplicates(text);
  kelvo_base::Json value;
  bool moved = false;
  if (kelvo_base::JsonObject* object = tree.if_object()) {
    if (kelvo_base::Json* found = object->find("value"); found != nullptr && !has_duplicate_marks(*found)) {
      value = std::move(*found);
      *found = kelvo_base::Json(nullptr);  // any value reads alike
      moved = true;
    }
  }
  auto record = kelvo_base::from_json<kelvo_api::extension_state::ExtensionStateRecord>(tree);
  if (moved) record.value = std::move(value);
  into.push_back(std::move(record));
}

LogCache<ExtensionLine, ExtensionFold>& extension_logs() {
  static LogCache<ExtensionLine, ExtensionFold> cache;
  return cache;
}

// How often each log of one kind not yet kept was read: a log is kept
// from its (whole + 1)th read on (see cached_extension_states and
// cached_item_marks).
class ReadsBeforeKeeping {
 public:
  explicit ReadsBeforeKeeping(int whole) : whole_(whole) {}
  // Whether this read of `path` is one of its first `whole` (since the last
  // forgetting).
  bool read_whole(const fs::path& path) {
    std::lock_guard lock(mutex_);
    if (reads_.size() >= 1024) reads_.clear();  // bounded: at worst a log is read whole again
    int& reads = reads_[path.native()];
    if (reads >= whole_) return false;
    ++reads;
    return true;
  }
  void forget() noexcept {
    std::lock_guard lock(mutex_);
    reads_.clear();
  }

 private:
  const int whole_;
  std::mutex mutex_;
  std::map<std::string, int> reads_;
};

ReadsBeforeKeeping& extension_reads() {
  static ReadsBeforeKeeping reads(2);
  return reads;
}

ReadsBeforeKeeping& mark_reads() {
  static ReadsBeforeKeeping reads(1);
  return reads;
}

LogCache<EventEnvelope, RecordList<EventEnvelope>>& event_logs() {
  static LogCache<EventEnvelope, RecordList<EventEnvelope>> cache;
  return cache;
}

LogCache<TurnStep, TurnFold>& turn_logs() {
  static LogCache<TurnStep, TurnFold> cache;
  return cache;
}

LogCache<ThreadItemEvent, RecordList<ThreadItemEvent>>& item_logs() {
  static LogCache<ThreadItemEvent, RecordList<ThreadItemEvent>> cache;
  return cache;
}

LogCache<kelvo_api::thread::ItemEventMark, RecordList<kelvo_api::thread::ItemEventMark>>& mark_logs() {
  static LogCache<kelvo_api::thread::ItemEventMark, RecordList<kelvo_api::thread::ItemEventMark>> cache;
  return cache;
}

// The event log as showing a thread reads it (cached_shown_events): a
// streamed delta is let go once a later record follows it.
struct ShownEvents {
  std::vector<EventEnvelope> records;
  std::optional<EventEnvelope> last_delta;  // the last record, when it is a delta
  static bool streamed_delta(const EventEnvelope& envelope) {
    using kelvo_api::events::EventKind;
    const auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event);
    return received != nullptr &&
           (std::holds_alternative<kelvo_api::inference_events::MessageDelta>(received->event) ||
            std::holds_alternative<kelvo_api::inference_events::ReasoningDelta>(received->event));
  }
  void add(Record<EventEnvelope>&& record) {
    if (!records.empty() && streamed_delta(record.value)) {
      last_delta = std::move(record.value);
      return;
    }
    last_delta.reset();
    records.push_back(std::move(record.value));
  }
};

LogCache<EventEnvelope, ShownEvents>& shown_event_logs() {
  static LogCache<EventEnvelope, ShownEvents> cache;
  return cache;
}

// The item event log as showing a thread reads it (cached_shown_item_events):
// every record but the deltas, and the (turn, item id) of those.
struct ShownItems {
  std::vector<ThreadItemEvent> records;
  kelvo_api::thread::projection::ShownItemEvents::Ids deltas;
  void add(Record<ThreadItemEvent>&& record) {
    if (const auto* delta = std::get_if<kelvo_api::thread::ItemDelta>(&record.value.event)) {
      if (!deltas.contains(std::pair<std::string_view, std::string_view>(record.value.turn_id, delta->item_id))) {
        deltas.emplace(record.value.turn_id, delta->item_id);
      }
      return;
    }
    records.push_back(std::move(record.value));
  }
};

LogCache<ThreadItemEvent, ShownItems>& shown_item_logs() {
  static LogCache<ThreadItemEvent, ShownItems> cache;
  return cache;
}

// A list log's answer: its records, then a torn last line's.
template <class T>
std::vector<T> records_of(const RecordList<T>* list, std::vector<Record<T>> torn) {
  std::vector<T> out;
  if (list == nullptr) return out;
  out.reserve(list->records.size() + torn.size());
  out.insert(out.end(), list->records.begin(), list->records.end());
  for (auto& record : torn) out.push_back(std::move(record.value));
  return out;
}

// records_of for a list let go after the answer: its records are moved.
template <class T>
std::vector<T> records_taken_from(RecordList<T>* list, std::vector<Record<T>> torn) {
  if (list == nullptr) return {};
  // The list's own values, not a copy of them beside it.
  std::vector<T> out = std::move(list->records);
  list->records.clear();
  out.reserve(out.size() + torn.size());
  for (auto& record : torn) out.push_back(std::move(record.value));
  return out;
}

// Long values that several records of a thread's logs hold alike, shared
// by those records rather than held once each: a long answer's text is in
// its transcript item and in its completed item, the provider's chunks in
// the raw event, the transcript's item and the raw item (each as long as
// the answer). Only lines of kLongLine bytes or more are looked at; a value
// is shared with an equal one still alive, found by a hash of its content
// and compared whole. The values are immutable, so a shared one reads,
// compares and writes as the copy it replaces.
constexpr std::size_t kLongLine = 2 * kelvo_base::kJsonSharedFrom;

// A long value held already, found written byte for byte in a long line:
// the line with a marker in its place (a few hundred bytes where the line is
// as long as the answer), which the line's reader reads instead, and the held
// value, which the record then takes. Its tree (or text) is never built from
// the line a second time.
struct HeldInLine {
  std::string line;  // the line, the value's bytes replaced by the marker
  std::shared_ptr<const kelvo_base::Json> tree;  // the held value: a tree,
  std::shared_ptr<const std::string> text;       // or a text
  // Whether `slot` holds the marker: the value stood at the place that the
  // record takes it from, not somewhere else in the line.
  bool marks(const kelvo_base::Json* slot) const;
};

class LongValues {
 public:
  void share(kelvo_base::SharedJson& value) {
    // A value kept as its text (or written bytes) has no tree to share yet.
    if (value.is_null() || value.keys_identity() != nullptr || value.written()) return;
    const std::shared_ptr<const kelvo_base::Json>& tree = value.shared();
    if (!tree) return;
    std::size_t bytes = 0;
    const std::uint64_t key = hash_tree(*tree, 0x9e3779b97f4a7c15ull, bytes);
    if (bytes < kLongLine / 2) return;
    std::lock_guard lock(mutex_);
    if (auto found = find(trees_, key, [&](const kelvo_base::Json& kept) { return same_bytes(kept, *tree); })) {
      value = kelvo_base::SharedJson(std::move(found));
    } else {
      trees_.emplace(key, tree);
    }
  }
  void share(kelvo_base::SharedText& text) {
    const std::shared_ptr<const std::string>& buffer = text.shared();
    if (!buffer || buffer->size() < kLongLine / 2) return;
    const std::uint64_t key = std::hash<std::string_view>{}(*buffer);
    std::lock_guard lock(mutex_);
    if (auto found = find(texts_, key, [&](const std::string& kept) { return kept == *buffer; })) {
      text = kelvo_base::SharedText(std::move(found));
    } else {
      texts_.emplace(key, buffer);
    }
  }

  // A live value that `line` holds written as the writer writes it (each
  // value's stored form), looked for from its first bytes.
  std::optional<HeldInLine> held_in(const LineBytes& line) {
    std::vector<std::shared_ptr<const kelvo_base::Json>> trees;
    std::vector<std::shared_ptr<const std::string>> texts;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, held] : trees_) {
        if (auto tree = held.lock()) trees.push_back(std::move(tree));
      }
      for (const auto& [key, held] : texts_) {
        if (auto text = held.lock()) texts.push_back(std::move(text));
      }
    }
    // Compared outside the lock: a long value takes a while to write.
    for (auto& tree : trees) {
      if (auto place = written_in(line, *tree)) {
        std::optional<std::string> rest = marked(line, *place);
        if (!rest) return std::nullopt;
        return HeldInLine{std::move(*rest), std::move(tree), nullptr};
      }
    }
    for (auto& text : texts) {
      if (auto place = written_in(line, kelvo_base::Json(text))) {
        std::optional<std::string> rest = marked(line, *place);
        if (!rest) return std::nullopt;
        return HeldInLine{std::move(*rest), nullptr, std::move(text)};
      }
    }
    return std::nullopt;
  }

  // The marker put in a held value's place: a string no stored line holds
  // (it differs in each process).
  static const std::string& marker() {
    static const std::string text = [] {
      std::random_device random;
      std::string out("\\u0000kelvo-held-value-");
      for (int i = 0; i < 4; ++i) out += std::to_string(random());
      return out;
    }();
    return text;
  }

 private:
  template <class T>
  using Table = std::unordered_multimap<std::uint64_t, std::weak_ptr<const T>>;

  // The live value under `key` that `same` holds for; gone ones are let go.
  template <class T, class Same>
  static std::shared_ptr<const T> find(Table<T>& table, std::uint64_t key, const Same& same) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.expired()) {
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    auto [from, to] = table.equal_range(key);
    for (; from != to; ++from) {
      if (std::shared_ptr<const T> kept = from->second.lock(); kept && same(*kept)) return kept;
    }
    return nullptr;
  }

  // Whether the two write the same bytes: members in the same order (equal
  // trees may differ in it), numbers in the same form, equal strings (each
  // is written as its content alone, whatever form it is held in).
  static bool same_bytes(const kelvo_base::Json& a, const kelvo_base::Json& b) {
    if (a.kind() != b.kind()) return false;
    if (const std::string* text = a.if_string()) {
      const std::string* other = b.if_string();
      return other != nullptr && *text == *other;
    }
    if (const kelvo_base::JsonArray* array = a.if_array()) {
      const kelvo_base::JsonArray& other = *b.if_array();
      if (array->size() != other.size()) return false;
      for (std::size_t i = 0; i < array->size(); ++i) {
        if (!same_bytes((*array)[i], other[i])) return false;
      }
      return true;
    }
    if (const kelvo_base::JsonObject* object = a.if_object()) {
      const kelvo_base::JsonObject& other = *b.if_object();
      if (object->size() != other.size()) return false;
      for (std::size_t i = 0; i < object->size(); ++i) {
        const auto& [key, member] = object->member(i);
        const auto& [other_key, other_member] = other.member(i);
        if (key != other_key || !same_bytes(member, other_member)) return false;
      }
      return true;
    }
    std::string x;
    std::string y;
    kelvo_base::write_json(x, a);
    kelvo_base::write_json(y, b);
    return x == y;
  }

  static std::uint64_t mix(std::uint64_t hash, std::uint64_t value) noexcept {
    return (hash ^ value) * 0x100000001b3ull;
  }
  // A hash of the tree's content (its strings' bytes, its keys and its
  // shape; numbers by kind alone: equal values compare equal whatever form
  // they were read in), and its strings' bytes added to `bytes`.
  static std::uint64_t hash_tree(const kelvo_base::Json& value, std::uint64_t hash, std::size_t& bytes) {
    hash = mix(hash, static_cast<std::uint64_t>(value.kind()));
    if (const std::string* text = value.if_string()) {
      bytes += text->size();
      return mix(hash, std::hash<std::string_view>{}(*text));
    }
    if (const kelvo_base::JsonArray* array = value.if_array()) {
      for (const kelvo_base::Json& element : *array) hash = hash_tree(element, hash, bytes);
      return mix(hash, array->size());
    }
    if (const kelvo_base::JsonObject* object = value.if_object()) {
      // Objects compare as maps: their members are hashed in any order alike.
      std::uint64_t members = 0;
      for (const auto& [key, member] : *object) {
        bytes += key.size();
        members += hash_tree(member, std::hash<std::string_view>{}(key), bytes);
      }
      return mix(hash, members);
    }
    if (value.is_number()) return mix(hash, 1);
    return hash;
  }

  // The first bytes the writer writes of `value`, and where the line holds
  // them followed by the rest of it: [from, to). A record's long value starts
  // after its few short fields, so only the line's start is looked through:
  // a server holding many long values does not search each long line whole
  // for each of them.
  static std::optional<std::pair<std::size_t, std::size_t>> written_in(const LineBytes& line,
                                                                        const kelvo_base::Json& value) {
    struct Enough {};
    std::string first;
    {
      std::string out;
      const kelvo_base::detail::JsonSpill spill = [&first](std::string_view piece) {
        first.assign(piece.substr(0, kFirstBytes));
        throw Enough{};
      };
      try {
        kelvo_base::detail::write_json_nested(out, value, 0, false, &spill);
        first.assign(std::string_view(out).substr(0, kFirstBytes));
      } catch (const Enough&) {
      }
    }
    if (first.empty()) return std::nullopt;
    const auto searcher = std::boyer_moore_horspool_searcher(first.begin(), first.end());
    const std::string_view head = line.head();
    const auto end =
        head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), kLookedThrough + first.size()));
    for (auto at = head.begin();;) {
      at = std::search(at, end, searcher);
      if (at == end) return std::nullopt;
      const auto from = static_cast<std::size_t>(at - head.begin());
      if (auto to = written_from(line, from, value)) return std::pair(from, *to);
      ++at;
    }
  }

  // Where `value`'s written bytes end when `line` holds them from `from`.
  static std::optional<std::size_t> written_from(const LineBytes& line, std::size_t from,
                                                 const kelvo_base::Json& value) {
    struct Differs {};
    std::size_t at = from;
    const kelvo_base::detail::JsonSpill spill = [&](std::string_view piece) {
      if (!line.holds_at(at, piece)) throw Differs{};
      at += piece.size();
    };
    try {
      std::string out;
      kelvo_base::detail::write_json_nested(out, value, 0, false, &spill);
      spill(out);
    } catch (const Differs&) {
      return std::nullopt;
    }
    return at;
  }

  // Nothing where the file came short.
  static std::optional<std::string> marked(const LineBytes& line, std::pair<std::size_t, std::size_t> place) {
    std::string out;
    out.reserve(line.size() - (place.second - place.first) + marker().size() + 2);
    out.append(line.head().substr(0, place.first)).append(1, '"').append(marker()).append(1, '"');
    if (!line.append_from(place.second, out)) return std::nullopt;
    return out;
  }

  static constexpr std::size_t kFirstBytes = 256;
  static constexpr std::size_t kLookedThrough = 64 * 1024;

  std::mutex mutex_;
  Table<kelvo_base::Json> trees_;
  Table<std::string> texts_;
};

LongValues& long_values() {
  static LongValues values;
  return values;
}

bool HeldInLine::marks(const kelvo_base::Json* slot) const {
  // The marker as its string reads, its escape undone.
  static const std::string read = '\0' + LongValues::marker().substr(6);
  const std::string* held = slot != nullptr ? slot->if_string() : nullptr;
  return held != nullptr && *held == read;
}

void share_transcript_item(kelvo_api::transcript::TranscriptItem& item) {
  if (auto* metadata = std::get_if<kelvo_api::transcript::ProviderMetadata>(&item)) {
    long_values().share(metadata->value);
  } else if (auto* message = std::get_if<kelvo_api::transcript::AssistantMessage>(&item)) {
    long_values().share(message->text);
  }
}

// A long value of a long line's parsed tree, moved out of it before the
// record is read, so that the record takes it rather than a copy of it (the
// line's tree and the copy would otherwise be held at once, each as long as
// the answer). The reader sees a stand-in in its place (null, or an empty
// text) and the value is then moved into the record; where the record does
// not hold the stand-in there, the line is read again the usual way.
struct TakenValue {
  kelvo_base::Json value;
  bool text = false;  // a string, whose stand-in is the empty text
  bool taken = false;
};

// The one member of a one-member object (an externally tagged value).
std::pair<const std::string*, kelvo_base::Json*> only_member(kelvo_base::Json* value) {
  kelvo_base::JsonObject* object = value != nullptr ? value->if_object() : nullptr;
  if (object == nullptr || object->size() != 1 || object->duplicate_keys() != nullptr) return {nullptr, nullptr};
  auto& member = *object->begin();
  return {&member.first, &member.second};
}

kelvo_base::Json* member_of(kelvo_base::Json* value, std::string_view key) {
  kelvo_base::JsonObject* object = value != nullptr ? value->if_object() : nullptr;
  return object != nullptr ? object->find(key) : nullptr;
}

// Moves `slot`'s value out when it is long, held alone (no key given twice
// in it, which a copy would drop) and a tree or a text.
TakenValue take_value(kelvo_base::Json* slot) {
  TakenValue out;
  if (slot == nullptr) return out;
  if (std::string* text = slot->is_string() ? slot->if_string() : nullptr) {
    if (text->size() < kLongLine / 2) return out;
    out.value = kelvo_base::Json(std::move(*text));
    *slot = kelvo_base::Json(std::string());
    out.text = out.taken = true;
  } else if ((slot->is_object() || slot->is_array()) && !has_duplicate_marks(*slot)) {
    out.value = std::move(*slot);
    *slot = kelvo_base::Json(nullptr);
    out.taken = true;
  }
  return out;
}

// Where an event line's tree holds its long value: the provider's chunks or
// output item, or a transcript item's metadata or answer text.
kelvo_base::Json* event_value_slot(kelvo_base::Json& tree) {
  auto [kind, payload] = only_member(member_of(&tree, "event"));
  if (kind == nullptr) return nullptr;
  if (*kind == "InferenceEventReceived") {
    auto [variant, value] = only_member(member_of(payload, "event"));
    if (variant != nullptr && (*variant == "ProviderMetadata" || *variant == "OutputItemCompleted")) return value;
  } else if (*kind == "TranscriptItemAppended") {
    auto [variant, value] = only_member(member_of(payload, "item"));
    if (variant != nullptr && *variant == "ProviderMetadata") return value;
    if (variant != nullptr && *variant == "AssistantMessage") return member_of(value, "text");
  }
  return nullptr;
}

TakenValue take_event_value(kelvo_base::Json& tree) { return take_value(event_value_slot(tree)); }

// A held value, as taken: its stand-in in the line's place.
TakenValue held_value(HeldInLine& held, kelvo_base::Json* slot) {
  TakenValue out;
  out.taken = true;
  out.text = held.text != nullptr;
  if (out.text) {
    out.value = kelvo_base::Json(std::move(held.text));
    *slot = kelvo_base::Json(std::string());
  } else {
    out.value = kelvo_base::Json(std::move(held.tree));
    *slot = kelvo_base::Json(nullptr);
  }
  return out;
}

// Moves `taken` into the record's stand-in; false where it holds none. A
// shared tree or text stays shared.
bool put_value(kelvo_base::SharedJson& into, TakenValue& taken) {
  if (taken.text || !into.is_null()) return false;
  if (const auto* tree = taken.value.if_shared_tree()) {
    into = kelvo_base::SharedJson(*tree);
  } else {
    into = kelvo_base::SharedJson(std::move(taken.value));
  }
  return true;
}
bool put_value(kelvo_base::SharedText& into, TakenValue& taken) {
  if (!taken.text || !into.empty()) return false;
  if (const auto* text = taken.value.if_shared_string()) {
    into = kelvo_base::SharedText(*text);
  } else {
    into = kelvo_base::SharedText(std::move(taken.value.get_string()));
  }
  return true;
}

bool put_event_value(EventEnvelope& envelope, TakenValue& taken) {
  using kelvo_api::events::EventKind;
  namespace ie = kelvo_api::inference_events;
  namespace tx = kelvo_api::transcript;
  if (auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event)) {
    if (auto* metadata = std::get_if<ie::ProviderMetadata>(&received->event)) return put_value(metadata->value, taken);
    if (auto* output = std::get_if<ie::OutputItemCompleted>(&received->event)) return put_value(output->item, taken);
  } else if (auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
    if (!appended->item) return false;
    if (auto* metadata = std::get_if<tx::ProviderMetadata>(&*appended->item)) return put_value(metadata->value, taken);
    if (auto* message = std::get_if<tx::AssistantMessage>(&*appended->item)) return put_value(message->text, taken);
  }
  return false;
}

// A long event line whose long value is one held already, read around it:
// the record takes the held value. False where the line holds none, or not
// at that place (the line is then read as any other).
bool read_envelope_around_held(const LineBytes& line, EventEnvelope& envelope) {
  std::optional<HeldInLine> held = long_values().held_in(line);
  if (!held) return false;
  try {
    kelvo_base::Json tree = kelvo_base::parse_json_marking_duplicates(held->line);
    kelvo_base::Json* slot = event_value_slot(tree);
    if (!held->marks(slot)) return false;
    TakenValue taken = held_value(*held, slot);
    envelope = kelvo_base::from_json<EventEnvelope>(tree);
    return put_event_value(envelope, taken);
  } catch (const kelvo_base::JsonError&) {
    return false;  // read again the usual way, which gives the line's own error
  }
}

// A long event line's long values, shared with equal ones held already.
void share_envelope_values(EventEnvelope& envelope) {
  using kelvo_api::events::EventKind;
  if (auto* appended = kelvo_api::events::get_if<EventKind::TranscriptItemAppended>(envelope.event)) {
    if (appended->item) share_transcript_item(*appended->item);
  } else if (auto* received = kelvo_api::events::get_if<EventKind::InferenceEventReceived>(envelope.event)) {
    namespace ie = kelvo_api::inference_events;
    if (auto* metadata = std::get_if<ie::ProviderMetadata>(&received->event)) {
      long_values().share(metadata->value);
    } else if (auto* output = std::get_if<ie::OutputItemCompleted>(&received->event)) {
      long_values().share(output->item);
    }
  }
}

// A long event line's record read from its tree, its long value moved out
// of the tree into it; nothing where the record does not take it there.
std::optional<EventEnvelope> envelope_of_tree(kelvo_base::Json tree) {
  TakenValue taken = take_event_value(tree);
  EventEnvelope envelope = kelvo_base::from_json<EventEnvelope>(tree);
  if (taken.taken && !put_event_value(envelope, taken)) return std::nullopt;
  return envelope;
}

// A long line's record: around a long value held already, else from its
// tree, its long value moved into it, its long values then shared. `whole`
// is the plain reader: a short line's, and a long one's where the record
// does not take its long value so.
template <class T>
struct LongLineReader {
  bool (*around_held)(const LineBytes& line, T& into);
  std::optional<T> (*of_tree)(kelvo_base::Json tree);
  T (*whole)(std::string_view text);
  void (*share)(T& value);

  T read(std::string_view text) const {
    T value;
    if (around_held(LineBytes(text), value)) return value;
    std::optional<T> from_tree = of_tree(kelvo_base::parse_json_marking_duplicates(text));
    value = from_tree ? std::move(*from_tree) : whole(text);
    share(value);
    return value;
  }

  // The same of a line left in its file, read without the line held whole;
  // nothing where it would take another way (an error, a record that does
  // not take its long value), which the line read whole then takes.
  std::optional<T> read(const LineBytes& line) const {
    try {
      T value;
      if (around_held(line, value)) return value;
      std::optional<kelvo_base::Json> tree = line.parse();
      if (!tree) return std::nullopt;
      std::optional<T> from_tree = of_tree(std::move(*tree));
      if (from_tree) share(*from_tree);
      return from_tree;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// A log's parse of its lines: a line shorter than kLongLine is read as
// `reader.whole` reads it; a longer one by the reader, also where the line
// is left in its file (LogCache::read).
template <class T, const LongLineReader<T>& reader>
struct LongLineParse {
  T operator()(std::string_view text) const { return text.size() < kLongLine ? reader.whole(text) : reader.read(text); }
  std::optional<T> operator()(const LineBytes& line) const { return reader.read(line); }
};

EventEnvelope read_envelope(std::string_view text) { return kelvo_api::events::read_event_envelope(text); }

constexpr LongLineReader<EventEnvelope> kLongEvents{read_envelope_around_held, envelope_of_tree, read_envelope,
                                                    share_envelope_values};

using EnvelopeParse = LongLineParse<EventEnvelope, kLongEvents>;

// The item a started or completed item event shows; null for a delta.
kelvo_api::thread::ThreadItem* shown_item(ThreadItemEvent& event) {
  namespace th = kelvo_api::thread;
  if (auto* started = std::get_if<th::ItemStarted>(&event.event)) return &started->item;
  if (auto* completed = std::get_if<th::ItemCompleted>(&event.event)) return &completed->item;
  return nullptr;
}

// read_envelope_around_held for an item event line: a raw item's tagged
// tree or an agent message's text.
bool read_item_around_held(const LineBytes& line, ThreadItemEvent& event) {
  namespace th = kelvo_api::thread;
  std::optional<HeldInLine> held = long_values().held_in(line);
  if (!held) return false;
  try {
    kelvo_base::Json tree = kelvo_base::parse_json_marking_duplicates(held->line);
    kelvo_base::Json* shown = member_of(member_of(&tree, "event"), "item");
    const kelvo_base::Json* type = member_of(shown, "type");
    if (type == nullptr) return false;
    if (*type == kelvo_base::Json("raw")) {
      auto [tag, member] = only_member(member_of(shown, "payload"));
      if (held->tree == nullptr || !held->marks(member)) return false;
      const std::string payload_tag = *tag;
      TakenValue taken = held_value(*held, member);
      event = kelvo_base::from_json<ThreadItemEvent>(tree);
      th::ThreadItem* item = shown_item(event);
      auto* raw = item != nullptr ? std::get_if<th::Raw>(item) : nullptr;
      if (raw == nullptr || raw->payload.tag() == nullptr || *raw->payload.tag() != payload_tag ||
          !raw->payload.shared()->is_null()) {
        return false;
      }
      raw->payload = th::RawPayload::tagged(payload_tag, kelvo_base::SharedJson(*taken.value.if_shared_tree()));
      return true;
    }
    if (*type == kelvo_base::Json("agentMessage")) {
      kelvo_base::Json* slot = member_of(shown, "text");
      if (held->text == nullptr || !held->marks(slot)) return false;
      TakenValue taken = held_value(*held, slot);
      event = kelvo_base::from_json<ThreadItemEvent>(tree);
      th::ThreadItem* item = shown_item(event);
      auto* message = item != nullptr ? std::get_if<th::AgentMessage>(item) : nullptr;
      return message != nullptr && put_value(message->text, taken);
    }
  } catch (const kelvo_base::JsonError&) {
  }
  return false;
}

// envelope_of_tree for an item event line: a raw item's payload or an agent
// message's text is moved out of the line's tree.
std::optional<ThreadItemEvent> item_event_of_tree(kelvo_base::Json tree) {
  namespace th = kelvo_api::thread;
  kelvo_base::Json* shown = member_of(member_of(&tree, "event"), "item");
  const kelvo_base::Json* type = member_of(shown, "type");
  TakenValue taken;
  if (type != nullptr && *type == kelvo_base::Json("raw")) taken = take_value(member_of(shown, "payload"));
  if (type != nullptr && *type == kelvo_base::Json("agentMessage")) taken = take_value(member_of(shown, "text"));
  ThreadItemEvent event = kelvo_base::from_json<ThreadItemEvent>(tree);
  th::ThreadItem* item = shown_item(event);
  bool put = !taken.taken;
  if (auto* raw = item != nullptr && taken.taken && !taken.text ? std::get_if<th::Raw>(item) : nullptr;
      raw != nullptr && raw->payload.is_null()) {
    // As the payload's reader makes it: an object of one member is kept shared under its tag.
    if (auto [tag, member] = only_member(&taken.value); tag != nullptr) {
      raw->payload = th::RawPayload::tagged(std::move(*const_cast<std::string*>(tag)),
                                            kelvo_base::SharedJson(std::move(*member)));
    } else {
      raw->payload = th::RawPayload(std::move(taken.value));
    }
    put = true;
  } else if (auto* message = item != nullptr && taken.taken ? std::get_if<th::AgentMessage>(item) : nullptr) {
    put = put_value(message->text, taken);
  }
  if (!put) return std::nullopt;
  return event;
}

void share_item_values(ThreadItemEvent& event) {
  namespace th = kelvo_api::thread;
  th::ThreadItem* item = shown_item(event);
  if (item == nullptr) return;
  if (auto* message = std::get_if<th::AgentMessage>(item)) {
    long_values().share(message->text);
  } else if (auto* raw = std::get_if<th::Raw>(item)) {
    if (const kelvo_base::SharedJson* tree = raw->payload.shared()) {
      kelvo_base::SharedJson value = *tree;
      long_values().share(value);
      raw->payload = th::RawPayload::tagged(*raw->payload.tag(), std::move(value));
    }
  }
}

ThreadItemEvent read_item_event(std::string_view text) { return kelvo_base::from_json_text<ThreadItemEvent>(text); }

constexpr LongLineReader<ThreadItemEvent> kLongItemEvents{read_item_around_held, item_event_of_tree, read_item_event,
                                                          share_item_values};
// An item event line's record, its long values shared as an event line's.
using ItemEventParse = LongLineParse<ThreadItemEvent, kLongItemEvents>;

// The turn fold's lines: a turn event in the writer's form is read without
// a tree or an envelope, and only what the fold reads of it is copied out;
// any other line (or one the quick reader cannot vouch for) is read in
// full, so it is taken, skipped or warned about as before.
TurnStep parse_turn_step(std::string_view text) {
  TurnStep step;  // read in place: the one step returned
  if (!read_turn_step(text, step)) {
    step = kelvo_api::thread::projection::turn_step(kelvo_api::events::read_event_envelope(text));
  }
  return step;
}

}  // namespace

std::vector<EventEnvelope> cached_events(const fs::path& path) {
  auto make = [] { return RecordList<EventEnvelope>{}; };
  return event_logs().read(path, "event", EnvelopeParse{}, make, records_of<EventEnvelope>, false);
}

std::vector<EventEnvelope> cached_events_where(const fs::path& path,
                                               const std::function<bool(const EventEnvelope&)>& keep) {
  auto make = [] { return RecordList<EventEnvelope>{}; };
  auto answer = [&keep](const RecordList<EventEnvelope>* list, std::vector<Record<EventEnvelope>> torn) {
    std::vector<EventEnvelope> out;
    if (list == nullptr) return out;
    for (const EventEnvelope& envelope : list->records) {
      if (keep(envelope)) out.push_back(envelope);
    }
    for (auto& record : torn) {
      if (keep(record.value)) out.push_back(std::move(record.value));
    }
    return out;
  };
  return event_logs().read(path, "event", EnvelopeParse{}, make, answer, false);
}

std::optional<KeptTurns> cached_turns_except(const fs::path& path, std::string_view thread_id) {
  using kelvo_api::thread::projection::TurnProjection;
  auto make = [thread_id] {
    TurnFold fold;
    fold.projection = std::make_shared<TurnProjection>(std::string(thread_id));
    fold.thread_id = std::string(thread_id);
    return fold;
  };
  auto answer = [&](const TurnFold* fold, std::vector<Record<TurnStep>> torn) -> std::optional<KeptTurns> {
    if (fold == nullptr) return KeptTurns{std::make_shared<const TurnProjection>(std::string(thread_id))};
    if (fold->mixed || fold->thread_id != thread_id) return std::nullopt;
    if (torn.empty()) return KeptTurns{fold->projection};
    // A line being written: this answer only.
    TurnFold with_torn = *fold;
    with_torn.spooling = false;  // read again once whole: kept then
    for (auto& record : torn) with_torn.add(std::move(record));
    if (with_torn.mixed) return std::nullopt;
    return KeptTurns{std::move(with_torn.projection)};
  };
  return turn_logs().read(path, "event", parse_turn_step, make, answer, true, outside_turns, [](const TurnFold&) {},
                          true, look_at_turn_line, true);
}

std::vector<kelvo_api::thread::TurnRecord> KeptTurns::except(std::string_view turn_id) const {
  std::vector<kelvo_api::thread::TurnRecord> turns;
  turns.reserve(fold->turns().size());
  for (const auto& turn : fold->turns()) {
    if (turn.turn_id != turn_id) turns.push_back(turn);
  }
  return turns;
}

std::vector<ThreadItemEvent> cached_item_events(const fs::path& path) {
  auto make = [] { return RecordList<ThreadItemEvent>{}; };
  return item_logs().read(path, "item event", ItemEventParse{}, make, records_of<ThreadItemEvent>, false);
}

std::vector<EventEnvelope> cached_shown_events(const fs::path& path) {
  auto make = [] { return ShownEvents{}; };
  auto answer = [](const ShownEvents* shown, std::vector<Record<EventEnvelope>> torn) {
    std::vector<EventEnvelope> out;
    if (shown == nullptr) return out;
    out.reserve(shown->records.size() + 1 + torn.size());
    out.insert(out.end(), shown->records.begin(), shown->records.end());
    if (shown->last_delta) out.push_back(*shown->last_delta);
    for (auto& record : torn) out.push_back(std::move(record.value));
    return out;
  };
  return shown_event_logs().read(path, "event", EnvelopeParse{}, make, answer, false);
}

std::optional<std::vector<ThreadItemEvent>> cached_shown_item_events(
    const fs::path& path, std::span<const kelvo_api::thread::TurnRecord> turns) {
  auto make = [] { return ShownItems{}; };
  auto answer = [turns](const ShownItems* shown,
                        std::vector<Record<ThreadItemEvent>> torn) -> std::optional<std::vector<ThreadItemEvent>> {
    std::vector<ThreadItemEvent> out;
    if (shown == nullptr) return out;
    out.reserve(shown->records.size() + torn.size());
    out.insert(out.end(), shown->records.begin(), shown->records.end());
    // A torn last line is this answer's alone: kept whole, as the whole read keeps it.
    for (auto& record : torn) out.push_back(std::move(record.value));
    const kelvo_api::thread::projection::ShownItemEvents folded(turns, out);
    for (const auto& [turn, item] : shown->deltas) {
      if (folded.folds(turn, item)) return std::nullopt;
    }
    return out;
  };
  return shown_item_logs().read(path, "item event", ItemEventParse{}, make, answer, false);
}

std::vector<kelvo_api::thread::ItemEventMark> cached_item_marks(const fs::path& path) {
  using kelvo_api::thread::ItemEventMark;
  // A line the mark reader does not vouch for is read in full: it is then
  // taken, skipped or warned about as the full read does.
  auto parse = [](std::string_view text) {
    ItemEventMark mark;  // the one returned, made in place
    if (!read_item_mark(text, mark)) {
      mark = kelvo_api::thread::item_event_mark(kelvo_base::from_json_text<ThreadItemEvent>(text));
    }
    return mark;
  };
  // An item event line is a few hundred bytes (a long answer's or output's
  // more): a guess low enough that the room taken is mostly used.
  constexpr std::uint64_t kMarkLineBytes = 512;
  auto make = [] {
    RecordList<ItemEventMark> list;
    list.bytes_per_record = kMarkLineBytes;
    return list;
  };
  // Kept from a log's second read on: a process reads a thread's marks
  // once (its item cache keeps them), unless that cache let the thread go.
  if (mark_reads().read_whole(path)) {
    return mark_logs().read(path, "item event", parse, make, records_taken_from<ItemEventMark>, false, nullptr,
                            [](const RecordList<ItemEventMark>&) {}, false, look_at_item_event_line, true);
  }
  return mark_logs().read(path, "item event", parse, make, records_of<ItemEventMark>, false, nullptr,
                          [](const RecordList<ItemEventMark>&) {}, true, look_at_item_event_line, true);
}

HeldMarks cached_item_marks_held(const fs::path& path) {
  HeldMarks held;
  held_warnings = &held.warnings;
  try {
    held.marks = cached_item_marks(path);
  } catch (...) {
    held.failure = std::current_exception();
  }
  held_warnings = nullptr;
  return held;
}

ExtensionStates cached_extension_states(const fs::path& path) {
  using kelvo_api::extension_state::ExtensionStateRecord;
  // A line is one record, or several one after another (those before a bad
  // one stay, added to `into`); any other line is skipped with its
  // refusal's words, warned about as soon as it is read, as a read from
  // nothing would. A torn last line is judged as a complete one (it may be
  // cut off for good). Gives the warning, or nothing.
  const auto read_line = [&path](std::string_view text, std::uint64_t line_number,
                                 std::vector<ExtensionStateRecord>& into) -> std::string {
    try {
      read_extension_state(text, into);
      return {};
    } catch (const std::exception& first_error) {
      std::string message = first_error.what();
      const auto pieces = split_json_values(text);
      if (pieces.size() >= 2) {
        bool all = true;
        for (std::string_view piece : pieces) {
          try {
            read_extension_state(piece, into);
          } catch (const std::exception& error) {
            message = error.what();
            all = false;
            break;
          }
        }
        if (all) return {};
      }
      std::string warning = "warning: skipped malformed extension state record in " + path.string() + ":" +
                            std::to_string(line_number) + ": " + message;
      // Held by a helper that parses the line: its reader parses the piece
      // again and warns in line order.
      log_warn(warning);
      return warning;
    }
  };
  auto parse = [&read_line](std::string_view text, std::uint64_t line_number) {
    // Read into a list kept for the next line, and a lone record moved out
    // of it: the list keeps its room.
    thread_local std::vector<ExtensionStateRecord> read;
    read.clear();
    ExtensionLine line;
    line.warning = read_line(text, line_number, read);
    if (read.size() == 1) {
      line.one.emplace(std::move(read.front()));
    } else {
      line.records = std::move(read);
    }
    read.clear();
    return line;
  };
  // A log is kept from its third read on: handing out kept records costs a
  // copy of them each time, about what parsing them costs, which a process
  // that reads a log once or twice (`exec resume`: its first look at the
  // thread and its last) would pay for nothing; a server that reads it at
  // every turn parses only what the turn appended.
  auto make = [] { return ExtensionFold{}; };
  // The kept lines' warnings first: they come before any appended line's.
  auto begin = [](const ExtensionFold& fold) {
    for (const std::string& warning : fold.states.warnings) warn(warning);
  };
  if (extension_reads().read_whole(path)) {
    // Not kept: the records move out. A long log's pieces are parsed by
    // helpers: `exec resume` reads it whole before anything else can start.
    auto moved = [](ExtensionFold* fold, std::vector<Record<ExtensionLine>> torn) {
      ExtensionStates out;
      if (fold == nullptr) return out;
      out = std::move(fold->states);
      for (auto& record : torn) ExtensionFold::take(out, std::move(record.value));
      return out;
    };
    return extension_logs().read(path, "extension state", parse, make, moved, false, nullptr, begin, false, nullptr,
                                 true);
  }
  auto answer = [](const ExtensionFold* fold, std::vector<Record<ExtensionLine>> torn) {
    ExtensionStates out;
    if (fold == nullptr) return out;
    out = fold->states;
    for (auto& record : torn) ExtensionFold::take(out, std::move(record.value));
    return out;
  };
  return extension_logs().read(path, "extension state", parse, make, answer, false, nullptr, begin);
}

std::uint64_t set_lines_ahead_bytes(std::uint64_t least) noexcept {
  return lines_ahead_least.exchange(least, std::memory_order_relaxed);
}

std::uint64_t set_log_parse_piece_bytes(std::uint64_t bytes) noexcept {
  return log_parse_piece_bytes.exchange(bytes, std::memory_order_relaxed);
}

std::size_t set_log_parse_helpers(std::size_t helpers) noexcept {
  return log_parse_helpers.exchange(helpers, std::memory_order_relaxed);
}

void forget_cached_event_log(const fs::path& path) noexcept {
  event_logs().forget(path);
  turn_logs().forget(path);
}

void forget_cached_logs() noexcept {
  extension_reads().forget();
  mark_reads().forget();
  extension_logs().clear();
  event_logs().clear();
  turn_logs().clear();
  item_logs().clear();
  mark_logs().clear();
}

}  // namespace kelvo_ext_jsonl_thread_store::store
