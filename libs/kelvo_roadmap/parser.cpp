/*
 * Turns roadmap markdown into documents, lists a workspace's plan files by phase and ticks a
 * single task in place. Parsing walks the lines once through small prefix tests, carrying the open
 * section, current task and open run block from line to line, then hands the result to the
 * validator. Listing and ticking both read whole files and refuse text that is not valid UTF-8.
 * Ticking parses the file afresh to find the task by id and changes one character on its line, so
 * the parser and the writer must number lines alike.
 */
#include "kelvo_roadmap/parser.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_roadmap/validator.hpp"

namespace kelvo_roadmap::parser {

namespace fs = std::filesystem;
using kelvo_base::trim;

namespace {

constexpr std::size_t kMaxSlugChars = 64;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Full lower-casing (one character may become several); ASCII text takes
// the short way, which gives the same result.
std::string lower_case(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return kelvo_base::to_ascii_lower(text);
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps ids the same on every machine; under a Turkish locale "I" would become a
  // dotless i and drop out of the slug.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Splits at "\n", dropping a "\r" right before it; a last line without a
// line feed counts, nothing after a final one does.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // "a\r\nb" therefore gives "a" and "b", and a blank CRLF line gives an empty one. Empty lines
    // are kept so that index + 1 stays the line number.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The characters of white space before the first other character.
std::uint64_t leading_whitespace_chars(std::string_view line) {
  // Characters, not bytes, are counted, so a multi-byte space adds one.
  const std::string_view rest = kelvo_base::trim_start(line);
  return kelvo_base::char_count(line.substr(0, line.size() - rest.size()));
}

std::string path_text(const fs::path& path) { return path.string(); }

// Turns a system error into a kelvo_base::Error, with the given context added when there is one.
[[noreturn]] void throw_os(const std::error_code& code, std::optional<std::string> context = std::nullopt) {
  kelvo_base::Error error(code.message());
  if (context) error.context(std::move(*context));
  throw error;
}

std::string read_utf8(const fs::path& path) {
  std::string text = kelvo_base::read_required_regular_file(path);
  if (!kelvo_base::is_valid_utf8(text)) throw kelvo_base::Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string document_id(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty() || !kelvo_base::is_valid_utf8(stem)) return "roadmap";
  return stem;
}

// Works on lower-cased text because some non-ASCII capitals, such as the Kelvin sign, become plain
// ASCII letters and should be kept. "Add API v2!" first becomes "add-api-v2-" and then
// "add-api-v2".
std::string slug(std::string_view text) {
  const std::string lowered = lower_case(text);
  std::string out;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(lowered, pos);
    pos += ch.length;
    if (is_ascii_alnum(ch.value)) {
      // Safe to narrow because the test above admits ASCII only; this also makes bytes equal
      // characters in the length cut below.
      out.push_back(static_cast<char>(ch.value));
    } else if (out.empty() || out.back() != '-') {
      out.push_back('-');
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  // Nothing usable was left, as with "!!!" or an empty text; callers then get ids such as "task-".
  if (first == std::string::npos) return "";
  const std::size_t last = out.find_last_not_of('-');
  out = out.substr(first, last - first + 1);
  if (out.size() > kMaxSlugChars) out.resize(kMaxSlugChars);
  return out;
}

std::string unique_task_id(std::unordered_set<std::string>& used, std::string_view text) {
  const std::string base = "task-" + slug(text);
  if (used.insert(base).second) return base;
  for (std::uint64_t counter = 2;; ++counter) {
    // Candidates are recorded as well. After two "Setup" headings the set holds "task-setup" and
    // "task-setup-2", so a later "Setup 2" becomes "task-setup-2-2". Ids thus depend on the order
    // of tasks in the file.
    std::string candidate = base + "-" + std::to_string(counter);
    if (used.insert(candidate).second) return candidate;
  }
}

std::string checklist_id(std::uint64_t line, std::string_view text) {
  return "acceptance-" + std::to_string(line) + "-" + slug(text);
}

std::optional<Checkbox> checkbox(std::string_view line) {
  const std::string_view rest = kelvo_base::trim_start(line);
  // Six characters are the shortest box, "- [x] ", and the size test must come first because it
  // guards the two index reads. The space after "]" is required, while the text after it may be
  // empty.
  if (rest.size() < 6 || !starts_with(rest, "- [") || rest[4] != ']' || rest[5] != ' ') return std::nullopt;
  const char mark = rest[3];
  if (mark != ' ' && mark != 'x' && mark != 'X') return std::nullopt;
  return Checkbox{mark != ' ', std::string(trim(rest.substr(6)))};
}

std::optional<std::string> bold_field(std::string_view line, std::string_view name) {
  const std::string prefix = "**" + std::string(name) + ":**";
  // The line is not trimmed first, so an indented field does not count.
  if (!starts_with(line, prefix)) return std::nullopt;
  const std::string_view value = trim(line.substr(prefix.size()));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> file_path_bullet(std::string_view line) {
  const std::string_view t = trim(line);
  if (!starts_with(t, "- Create: `") && !starts_with(t, "- Modify: `")) return std::nullopt;
  // Both prefixes are 11 characters long. Requiring 12 keeps the opening backtick from also
  // serving as the closing one.
  if (t.size() < 12 || t.back() != '`') return std::nullopt;
  // For "- Modify: `src/a.cpp`" the size is 21, so this takes 9 characters from position 11:
  // "src/a.cpp".
  return std::string(t.substr(11, t.size() - 12));
}

void finish_run_block(std::vector<Task>& tasks, std::optional<std::size_t>& open_block,
                      std::vector<std::string>& run_lines) {
  // With no block open this does nothing, so callers may call it at any boundary without checking.
  if (!open_block) return;
  const std::size_t owner = *open_block;
  // Closed before the text is examined, so a block that turns out empty is closed as well.
  open_block.reset();
  std::string joined;
  for (std::size_t i = 0; i < run_lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += run_lines[i];
  }
  run_lines.clear();
  const std::string_view text = trim(joined);
  // The owner is an index, not a pointer, because the task vector may reallocate as it grows.
  if (!text.empty() && owner < tasks.size()) tasks[owner].run_blocks.emplace_back(text);
}

std::optional<Diagnostic> path_diagnostic(const fs::path& path) {
  // Looks only at the name of the direct parent folder and the extension, without touching the
  // disk; a file in roadmap/old/ gets the diagnostic.
  const std::string folder = path.parent_path().filename().string();
  const std::string extension = path.extension().string();
  if (folder == "roadmap" && extension == ".md") return std::nullopt;
  return Diagnostic{path_text(path), std::nullopt, DiagnosticSeverity::Error,
                    "roadmap documents must live under roadmap/*.md"};
}

Document parse_document(const fs::path& path, std::string_view text) {
  Document doc;
  doc.id = document_id(path);
  doc.path = path_text(path);
  bool in_owned = false;
  bool in_tasks = false;
  bool in_acceptance = false;
  // `current` is the task that following lines belong to, and `open_block` is the task whose run
  // block is being collected. Both are indexes into doc.tasks and empty when there is none.
  std::optional<std::size_t> current;
  std::optional<std::size_t> open_block;
  std::vector<std::string> run_lines;
  std::unordered_set<std::string> used_ids;

  const std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::uint64_t n = index + 1;
    const std::string_view t = trim(line);

    // These four tests run on every line, whatever section is open. The title is taken once, while
    // a later non-empty field replaces an earlier one.
    if (doc.title.empty() && starts_with(line, "# ")) doc.title = std::string(trim(line.substr(2)));
    if (auto v = bold_field(line, "Goal")) doc.goal = std::move(*v);
    if (auto v = bold_field(line, "Architecture")) doc.architecture = std::move(*v);
    if (auto v = bold_field(line, "Tech Stack")) doc.tech_stack = std::move(*v);

    if (t == "## Tasks") {
      in_tasks = true;
      in_owned = in_acceptance = false;
      continue;
    }
    if (t == "## Owned Paths") {
      in_owned = true;
      in_tasks = in_acceptance = false;
      continue;
    }
    if (t == "## Phase Acceptance" || t == "## Final Roadmap Acceptance") {
      // Closes the block while its task is still known, then drops the current task so that
      // acceptance text does not extend it.
      finish_run_block(doc.tasks, open_block, run_lines);
      in_owned = in_tasks = false;
      current.reset();
      in_acceptance = true;
      continue;
    }

    if (in_owned) {
      // Another second-level heading ends the section, and the line goes on to the tests below.
      if (starts_with(line, "## ")) {
        in_owned = false;
      } else if (auto bullet = file_path_bullet(line)) {
        doc.owned_paths.push_back(std::move(*bullet));
        continue;
      }
    }

    if (in_tasks) {
      if (starts_with(line, "## ") && t != "## Tasks") {
        finish_run_block(doc.tasks, open_block, run_lines);
        current.reset();
      }
      if (t == "Run:") {
        run_lines.clear();
        // With no current task this leaves the block closed, and the lines that follow are treated
        // as ordinary text.
        open_block = current;
        continue;
      }
    }

    // While a block is open its lines are collected whole and skip the tests below, so a checkbox
    // or path bullet inside it is command text. Only "Acceptance:", a section heading or the end
    // of the file ends the collecting; fence lines are dropped.
    if (open_block) {
      if (starts_with(line, "```")) continue;
      if (t == "Acceptance:") {
        finish_run_block(doc.tasks, open_block, run_lines);
        continue;
      }
      if (starts_with(line, "### ") || starts_with(line, "## ")) {
        // No `continue` here: the heading closes the block and is then handled like any other
        // line.
        finish_run_block(doc.tasks, open_block, run_lines);
      } else {
        run_lines.emplace_back(line);
        continue;
      }
    }

    std::optional<Checkbox> box = checkbox(line);
    if (!box) {
      if (current) {
        Task& task = doc.tasks[*current];
        task.body_range.end = n;
        if (auto bullet = file_path_bullet(line)) task.paths.push_back(std::move(*bullet));
      }
      continue;
    }
    if (in_acceptance) {
      doc.acceptance.push_back({checklist_id(n, box->text), box->text, box->checked, n});
      continue;
    }
    if (in_tasks) {
      finish_run_block(doc.tasks, open_block, run_lines);
      Task task;
      // Must run before the next statement moves the text out of the box.
      task.id = unique_task_id(used_ids, box->text);
      task.heading = std::move(box->text);
      task.checked = box->checked;
      task.line = n;
      task.level = leading_whitespace_chars(line) / 2;
      task.body_range = {n, n};
      doc.tasks.push_back(std::move(task));
      current = doc.tasks.size() - 1;
    }
  }
  // Keeps a block that runs to the end of the file.
  finish_run_block(doc.tasks, open_block, run_lines);
  // Runs last because the validator is given the whole document.
  doc.diagnostics = validator::validate_document(doc).diagnostics;
  return doc;
}

std::optional<std::uint64_t> phase_number(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !kelvo_base::is_valid_utf8(name)) return std::nullopt;
  // "01-core.md" gives "01" and so 1. Without a "-" the whole name is tested, so "01.md" fails on
  // the dot and has no phase.
  std::string_view part = std::string_view(name).substr(0, name.find('-'));
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a 5
    // still fits in 64 bits while a 6 gives no number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<DocumentSummary> list_documents(const fs::path& workspace, bool include_zero_prefixed) {
  const fs::path folder = workspace / "roadmap";
  std::error_code code;
  fs::directory_iterator entries(folder, code);
  // A missing roadmap folder ends up here as an error, not as an empty list.
  if (code) throw_os(code, "read roadmap dir " + folder.string());
  struct Entry {
    std::uint64_t phase;
    fs::path path;
    DocumentSummary summary;
  };
  std::vector<Entry> found;
  for (fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) throw_os(code);
    const fs::path name = entries->path().filename();
    if (name.extension() != ".md") continue;
    const std::string name_text = name.string();
    if (!include_zero_prefixed && kelvo_base::is_valid_utf8(name_text) && starts_with(name_text, "00-")) continue;
    const fs::path path = folder / name;
    // One file that cannot be read or is not UTF-8 makes the whole listing fail.
    const Document doc = parse_document(path, read_utf8(path));
    DocumentSummary summary;
    summary.id = doc.id;
    summary.path = path_text(path);
    summary.title = doc.title;
    summary.checked_tasks = static_cast<std::uint64_t>(
        std::count_if(doc.tasks.begin(), doc.tasks.end(), [](const Task& task) { return task.checked; }));
    summary.unchecked_tasks = doc.tasks.size() - summary.checked_tasks;
    // Files without a phase number get the largest value and sort after the numbered ones.
    found.push_back({phase_number(path).value_or(std::numeric_limits<std::uint64_t>::max()), path,
                     std::move(summary)});
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so the error
  // has to be looked at once more here.
  if (code) throw_os(code);
  // Directory order is unspecified; the path breaks ties between files of the same phase.
  std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.phase != b.phase) return a.phase < b.phase;
    return a.path.compare(b.path) < 0;
  });
  std::vector<DocumentSummary> out;
  out.reserve(found.size());
  for (Entry& entry : found) out.push_back(std::move(entry.summary));
  return out;
}

void set_task_checked(const fs::path& path, std::string_view task_id, bool checked) {
  std::string text;
  try {
    text = read_utf8(path);
  } catch (kelvo_base::Error& e) {
    throw std::move(e.context("read " + path.string()));
  }
  // Parsing the text just read gives line numbers that fit exactly this text, not an earlier
  // reading of the file.
  const Document doc = parse_document(path, text);
  const auto task = std::find_if(doc.tasks.begin(), doc.tasks.end(), [&](const Task& t) { return t.id == task_id; });
  if (task == doc.tasks.end()) throw kelvo_base::Error("task not found: " + std::string(task_id));

  // Pieces keep their terminators.
  std::vector<std::string_view> pieces;
  // Splits at the same "\n" as lines_of, so piece i is line i + 1. Keeping the terminators
  // preserves CRLF endings and a missing final line feed.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    pieces.push_back(std::string_view(text).substr(start, stop - start));
    start = stop;
  }
  const std::size_t index = task->line == 0 ? 0 : task->line - 1;
  if (index >= pieces.size()) throw kelvo_base::Error("task line out of range: " + std::to_string(task->line));

  // Only the task's own leading box changes: a box quoted in the text stays
  // as written, and a line already in the wanted state is left alone.
  std::string piece(pieces[index]);
  const std::size_t box = piece.size() - kelvo_base::trim_start(piece).size();
  // Five characters cover "- [x]", so the mark at box + 3 and the bracket at box + 4 are within
  // the piece.
  if (box + 5 <= piece.size() && piece.compare(box, 3, "- [") == 0 && piece[box + 4] == ']') {
    char& mark = piece[box + 3];
    if (checked && mark == ' ') mark = 'x';
    if (!checked && (mark == 'x' || mark == 'X')) mark = ' ';
  }
  std::string out;
  out.reserve(text.size());
  // One character is swapped for another, so the result has the length reserved above and all
  // other lines are copied byte for byte.
  for (std::size_t i = 0; i < pieces.size(); ++i) out += i == index ? std::string_view(piece) : pieces[i];
  atomic_write(path, out);
}

void atomic_write(const fs::path& target, std::string_view bytes) {
  if (target.empty() || !target.has_filename() || target == target.root_path()) {
    throw kelvo_base::Error("path has no parent: " + target.string());
  }
  const fs::path parent = target.parent_path();
  // A bare file name has an empty parent, and there is no folder to create for it.
  if (!parent.empty()) {
    std::error_code code;
    fs::create_directories(parent, code);
    if (code) throw_os(code);
  }
  kelvo_base::write_file_atomic(target, bytes);
}

}  // namespace kelvo_roadmap::parser
