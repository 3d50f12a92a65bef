/*
 * Parses patch text into file hunks and reports malformed input, with a line number where a hunk
 * is at fault. parse_patch checks the outer markers, peels off an optional heredoc wrapper and
 * passes the rebuilt text to parse_complete, which feeds it line by line to process_line;
 * push_delta drives the same state machine from pieces of text. state_ decides which lines are
 * acceptable, and the hunk being filled is the last one in hunks_. Lines are counted before they
 * are processed, so errors name the current line.
 */
#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/patch.hpp"

namespace kelvo_edit_core::patch {

namespace {

constexpr std::string_view kBegin = "*** Begin Patch";
constexpr std::string_view kEnd = "*** End Patch";
// The trailing space belongs to the marker, so the path is whatever follows it.
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kUpdate = "*** Update File: ";
constexpr std::string_view kMove = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";
constexpr std::string_view kEnvironment = "*** Environment ID:";

const char* const kLastLine = "The last line of the patch must be '*** End Patch'";
const char* const kFirstLine = "The first line of the patch must be '*** Begin Patch'";

// substr clamps its length, so an s shorter than p compares unequal instead of reading past its
// end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

ParseError not_a_header(std::string_view trimmed, std::uint64_t line) {
  return ParseError::invalid_hunk("'" + std::string(trimmed) +
                                      "' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', "
                                      "'*** Delete File: {path}', '*** Update File: {path}'",
                                  line);
}

ParseError unexpected_line(std::string_view line, std::uint64_t number) {
  return ParseError::invalid_hunk("Unexpected line found in update hunk: '" + std::string(line) +
                                      "'. Every line should start with ' ' (context line), '+' (added line), or "
                                      "'-' (removed line)",
                                  number);
}

ParseError expected_marker(std::string_view line, std::uint64_t number) {
  return ParseError::invalid_hunk(
      "Expected update hunk to start with a @@ context marker, got: '" + std::string(line) + "'", number);
}

// Expects a line without trailing white space. "@@" and "@@ f()" qualify, "@@x" does not.
bool is_chunk_header(std::string_view e) { return e == "@@" || starts_with(e, "@@ "); }

// When both ends are wrong, the first line is the one reported.
void check_patch_boundaries_strict(const std::vector<std::string_view>& lines) {
  if (lines.empty()) throw ParseError::invalid_patch(kLastLine);
  std::string_view first = kelvo_base::trim(lines.front());
  std::string_view last = kelvo_base::trim(lines.back());
  if (first == kBegin && last == kEnd) return;
  if (first != kBegin) throw ParseError::invalid_patch(kFirstLine);
  throw ParseError::invalid_patch(kLastLine);
}

bool is_heredoc_open(std::string_view line) { return line == "<<EOF" || line == "<<'EOF'" || line == "<<\"EOF\""; }

}  // namespace

ParseError::ParseError(std::string display, std::string message, std::optional<std::uint64_t> line)
    : kelvo_base::Error(std::move(display)), message_(std::move(message)), line_number_(line) {}

ParseError ParseError::invalid_patch(std::string message) {
  return ParseError("invalid patch: " + message, message, std::nullopt);
}

ParseError ParseError::invalid_hunk(std::string message, std::uint64_t line_number) {
  return ParseError("invalid hunk at line " + std::to_string(line_number) + ", " + message, message, line_number);
}

void UpdateFileChunk::push_context_line(std::string line) {
  // Recorded before the pushes, so the pair holds the index this line is about to take in each
  // list. After one removed line and no added one, the pair is (1, 0). compute_replacements uses
  // the pairs to leave context lines alone.
  context_positions.emplace_back(old_lines.size(), new_lines.size());
  // Copies first and moves second; the other way round the copy would read a moved-from string.
  new_lines.push_back(line);
  old_lines.push_back(std::move(line));
}

ParsedPatch parse_patch(std::string_view text) {
  std::vector<std::string_view> lines = kelvo_base::split_lines(kelvo_base::trim(text));
  try {
    check_patch_boundaries_strict(lines);
  } catch (const ParseError&) {
    // Four lines is the least a wrapper can have: the opener, the two patch markers and the
    // closer. The closer only has to end in EOF, while the opener must match exactly.
    if (lines.size() >= 4 && is_heredoc_open(lines.front()) && lines.back().size() >= 3 &&
        lines.back().substr(lines.back().size() - 3) == "EOF") {
      lines = std::vector<std::string_view>(lines.begin() + 1, lines.end() - 1);
      check_patch_boundaries_strict(lines);
    } else {
      // Passes on the error of the first check, so text that is not wrapped gets the message about
      // its own markers.
      throw;
    }
  }
  ParsedPatch parsed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) parsed.patch += '\n';
    parsed.patch += lines[i];
  }
  auto complete = StreamingPatchParser::parse_complete(parsed.patch);
  parsed.hunks = std::move(complete.hunks);
  parsed.environment_id = std::move(complete.environment_id);
  return parsed;
}

// A line is processed only once its LF arrives; until then it waits in line_buffer_ across calls.
// "*** Be" followed by "gin Patch\n" yields one line, on the second call. The result is a copy of
// all hunks so far, and the last of them may still be growing.
std::vector<Hunk> StreamingPatchParser::push_delta(std::string_view piece) {
  for (char c : piece) {
    if (c != '\n') {
      line_buffer_ += c;
      continue;
    }
    std::string line = std::move(line_buffer_);
    // A moved-from string has unspecified content, so it is emptied explicitly before the next
    // line collects in it.
    line_buffer_.clear();
    ++line_number_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    process_line(line);
  }
  return hunks_;
}

StreamingPatchParser::Complete StreamingPatchParser::parse_complete(std::string_view text) {
  StreamingPatchParser parser;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      std::string_view tail = text.substr(start);
      ++parser.line_number_;
      // The last line is compared with both ends trimmed. Inside an update, process_line would
      // take an indented end marker for a context line.
      if (kelvo_base::trim(tail) == kEnd) {
        parser.ensure_update_hunk_is_not_empty(kelvo_base::trim(tail));
        parser.state_ = State::Ended;
      } else {
        parser.process_line(tail);
      }
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++parser.line_number_;
    parser.process_line(line);
    start = lf + 1;
  }
  // Running out of text in any other state means that the end marker never came.
  if (parser.state_ != State::Ended) throw ParseError::invalid_patch(kLastLine);
  return Complete{std::move(parser.hunks_), std::move(parser.environment_id_)};
}

// Runs when a header or the end marker closes the previous hunk, and x is that closing line. An
// update with no chunk fails at the line of its own header, even if it has a move target. An "@@"
// with nothing below it fails at the current line.
void StreamingPatchParser::ensure_update_hunk_is_not_empty(std::string_view x) {
  if (hunks_.empty()) return;
  auto* update = std::get_if<UpdateFile>(&hunks_.back());
  if (update == nullptr) return;
  if (update->chunks.empty()) {
    if (state_ == State::InUpdateFile) {
      throw ParseError::invalid_hunk("Update file hunk for path '" + update->path + "' is empty", update_start_line_);
    }
    return;
  }
  if (!update->chunks.back().has_lines()) {
    if (x == kEnd) throw ParseError::invalid_hunk("Update hunk does not contain any lines", line_number_);
    throw unexpected_line(x, line_number_);
  }
}

// Returns true when it consumed the line; false leaves the caller to treat it as content or reject
// it. The previous hunk is checked before a new one is pushed, because the check looks at the back
// of hunks_.
bool StreamingPatchParser::handle_hunk_headers_and_end_patch(std::string_view x) {
  // AwaitingHunk ends with the first file header, so the environment line is accepted only ahead
  // of it.
  if (state_ == State::AwaitingHunk && x.size() >= kEnvironment.size() && starts_with(x, kEnvironment)) {
    if (environment_id_) throw ParseError::invalid_patch("apply_patch environment_id cannot be specified more than once");
    std::string_view value = kelvo_base::trim(x.substr(kEnvironment.size()));
    if (value.empty()) throw ParseError::invalid_patch("apply_patch environment_id cannot be empty");
    environment_id_ = std::string(value);
    return true;
  }
  if (x == kEnd) {
    ensure_update_hunk_is_not_empty(x);
    state_ = State::Ended;
    return true;
  }
  // A header without a path is not taken as a header and falls through to the caller.
  if (starts_with(x, kAdd) && x.size() > kAdd.size()) {
    ensure_update_hunk_is_not_empty(x);
    hunks_.push_back(AddFile{std::string(x.substr(kAdd.size())), ""});
    state_ = State::InAddFile;
    return true;
  }
  if (starts_with(x, kDelete) && x.size() > kDelete.size()) {
    ensure_update_hunk_is_not_empty(x);
    hunks_.push_back(DeleteFile{std::string(x.substr(kDelete.size()))});
    state_ = State::AfterDeleteFile;
    return true;
  }
  if (starts_with(x, kUpdate) && x.size() > kUpdate.size()) {
    ensure_update_hunk_is_not_empty(x);
    hunks_.push_back(UpdateFile{std::string(x.substr(kUpdate.size())), {}, std::nullopt});
    state_ = State::InUpdateFile;
    update_start_line_ = line_number_;
    return true;
  }
  return false;
}

void StreamingPatchParser::process_line(std::string_view line) {
  std::string_view t = kelvo_base::trim(line);
  // Inside an update a leading space marks context, so only the end may be trimmed there: " ***
  // End Patch" is a context line in an update but ends the patch in the other hunk states.
  std::string_view e = kelvo_base::trim_end(line);
  switch (state_) {
    case State::AwaitingBegin:
      if (t != kBegin) throw ParseError::invalid_patch(kFirstLine);
      state_ = State::AwaitingHunk;
      return;
    case State::AwaitingHunk:
    case State::AfterDeleteFile:
      if (!handle_hunk_headers_and_end_patch(t)) throw not_a_header(t, line_number_);
      return;
    case State::InAddFile:
      if (handle_hunk_headers_and_end_patch(t)) return;
      // Each added line gets its own LF, so a lone "+" adds an empty line and a non-empty file
      // always ends in LF. A line without the plus, even a blank one, is an error.
      if (!line.empty() && line.front() == '+') {
        auto& add = std::get<AddFile>(hunks_.back());
        add.contents.append(line.substr(1));
        add.contents += '\n';
        return;
      }
      throw not_a_header(t, line_number_);
    case State::Ended:
      if (!t.empty()) throw ParseError::invalid_patch(kLastLine);
      return;
    case State::InUpdateFile:
      break;
  }
  if (handle_hunk_headers_and_end_patch(e)) return;
  auto& update = std::get<UpdateFile>(hunks_.back());
  UpdateFileChunk* last = update.chunks.empty() ? nullptr : &update.chunks.back();
  // Accepted once, and only before the first chunk. 13 is the length of the marker.
  if (last == nullptr && e.size() >= 13 && !update.move_path && starts_with(e, kMove)) {
    update.move_path = std::string(e.substr(kMove.size()));
    return;
  }
  // After the end-of-file marker a chunk takes no more lines; only blank lines or a new "@@" may
  // follow, apart from the headers handled above.
  if (last != nullptr && last->is_end_of_file) {
    if (e.empty()) return;
    if (!is_chunk_header(e)) throw expected_marker(line, line_number_);
  }
  if (is_chunk_header(e)) {
    if (last != nullptr && !last->has_lines()) throw unexpected_line(line, line_number_);
    UpdateFileChunk chunk;
    // Skips "@@ ", so "@@ f()" gives the context "f()".
    if (e != "@@") chunk.change_context = std::string(e.substr(3));
    update.chunks.push_back(std::move(chunk));
    return;
  }
  if (e == kEndOfFile) {
    if (last == nullptr) return;
    if (!last->has_lines()) throw ParseError::invalid_hunk("Update hunk does not contain any lines", line_number_);
    last->is_end_of_file = true;
    return;
  }
  // A wholly empty line counts as an empty context line, as if its leading space were there.
  char first = line.empty() ? ' ' : line.front();
  if (line.empty() || first == ' ' || first == '-' || first == '+') {
    // The first chunk may start without "@@".
    if (last == nullptr) {
      update.chunks.emplace_back();
      // The pointer is taken after the insertion, since growing the vector can move its elements.
      last = &update.chunks.back();
    }
    // Cut from line and not from e, so trailing white space in the patch is kept.
    std::string rest(line.empty() ? std::string_view() : line.substr(1));
    if (first == ' ') {
      last->push_context_line(std::move(rest));
    } else if (first == '-') {
      last->old_lines.push_back(std::move(rest));
    } else {
      last->new_lines.push_back(std::move(rest));
    }
    return;
  }
  if (last == nullptr || !last->has_lines()) throw unexpected_line(line, line_number_);
  throw expected_marker(line, line_number_);
}

}  // namespace kelvo_edit_core::patch
