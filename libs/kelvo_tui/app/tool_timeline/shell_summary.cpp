/*
 * Turns a shell command text into a labelled one-line summary, or into separate lines for display,
 * by looking at its words only. `summarize` splits the text into segments and feeds them in order
 * to one Summarizer, which collects reads, searches and listings until finish() words them. The
 * first segment it cannot place ends that attempt, and run_summary names the programs of the whole
 * command instead; a text that is too long or cannot be split gets a fixed fallback. Order
 * matters, because a piped stage can narrow the read before it. Display lines reuse the splitter's
 * cut offsets.
 */
#include "kelvo_tui/app/tool_timeline/shell_summary.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>

#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/tool_timeline/shell_split.hpp"

namespace kelvo_tui::app::tool_timeline {
namespace {

// Longer commands are never split: the splitter walks every character, and a
// command this long is no longer something a one-line summary describes.
constexpr std::size_t kMaxSplitBytes = 8192;
// Limits on decoded characters, not bytes. The cut mark comes on top, so a shortened item takes up
// to 39 characters and a shortened pattern up to 33.
constexpr std::size_t kMaxItemChars = 38;
constexpr std::size_t kMaxPatternChars = 32;

using Args = std::span<const std::string>;

ShellSummary fallback_summary() { return {"shell command", kLabelRun}; }

bool starts_with_dash(std::string_view word) { return !word.empty() && word.front() == '-'; }

// False for an empty text, which is how sed_files refuses a range with a missing end: "5,p" leaves
// nothing after the comma.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty text passes, so callers check first that something follows the dash; otherwise a lone
// "-" would count as a valid option.
bool only_chars_of(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// The first `max_chars` characters, with controls (and the Unicode line and
// paragraph separators, which some text views break at) turned into spaces
// so that the result always stays on one line; "…" marks a cut.
std::string abbreviate(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text, i);
    // Tested before the next character is added, so a text of exactly `max_chars` characters stays
    // whole and gets no mark.
    if (count == max_chars) {
      out += "…";
      return out;
    }
    const char32_t v = ch.value;
    if (v <= 0x1F || (v >= 0x7F && v <= 0x9F) || v == 0x2028 || v == 0x2029) {
      out.push_back(' ');
    } else if (ch.valid) {
      out.append(text.substr(i, ch.length));
    } else {
      kelvo_base::append_utf8(out, U'\uFFFD');
    }
    ++count;
    i += ch.length;
  }
  return out;
}

// Distinct items in order of first appearance, the first `max_shown` of
// them shown, and how many more there are.
template <typename Items>
std::string compact_list(const Items& items, std::size_t max_shown) {
  std::vector<std::string_view> distinct;
  for (const auto& item : items) {
    const std::string_view view(item);
    // Compares the full items, before any shortening. The views point into `items`, which must
    // stay unchanged until the text is built.
    if (std::find(distinct.begin(), distinct.end(), view) == distinct.end()) {
      distinct.push_back(view);
    }
  }
  std::string out;
  const std::size_t shown = std::min(max_shown, distinct.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += abbreviate(distinct[i], kMaxItemChars);
  }
  // Counts distinct items only: a, b, a, c with `max_shown` 2 gives "a, b +1 more".
  if (distinct.size() > shown) {
    out += " +" + std::to_string(distinct.size() - shown) + " more";
  }
  return out;
}

// The last path component, ignoring trailing slashes: "src/lib/" gives "lib". A path of slashes
// alone would leave nothing, so it is returned as it came.
std::string_view file_name(std::string_view path) {
  std::string_view stripped = path;
  while (!stripped.empty() && stripped.back() == '/') {
    stripped.remove_suffix(1);
  }
  const std::size_t slash = stripped.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? stripped : stripped.substr(slash + 1);
  return last.empty() ? path : last;
}

// The files after a command's options: a leading "--" is dropped and the
// rest taken as they are; otherwise an option among them is not understood.
std::optional<Args> files_after_options(Args rest) {
  // Only a leading "--" is recognised. One further back, as in "a -- b", starts with a dash and so
  // makes the whole list fail.
  if (!rest.empty() && rest.front() == "--") {
    return rest.subspan(1);
  }
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& w) { return starts_with_dash(w); })) {
    return std::nullopt;
  }
  return rest;
}

// The files of "head" or "tail" with a line or byte count.
std::optional<Args> line_files(Args args) {
  // The count must be a separate word of digits: "-n 20 a.txt" leaves "a.txt", while "-n +5" and
  // "-n20" match neither this form nor the one below and are refused.
  if (args.size() >= 2 && (args[0] == "-n" || args[0] == "-c") && is_ascii_digits(args[1])) {
    return files_after_options(args.subspan(2));
  }
  if (!args.empty() && args[0].size() > 1 && args[0].front() == '-') {
    if (args[0] == "--") {
      return args.subspan(1);
    }
    // The short form, where "-20" is itself the count.
    if (is_ascii_digits(std::string_view(args[0]).substr(1))) {
      return files_after_options(args.subspan(1));
    }
    return std::nullopt;
  }
  return files_after_options(args);
}

struct SedRead {
  std::string range;
  Args files;
};

// "sed -n RANGEp FILES…": the printed line range and the files.
std::optional<SedRead> sed_files(Args args) {
  // The trailing "p" is required and then cut off, so "10,20p" leaves "10,20", which becomes
  // "10–20". A bare "p" prints everything and leaves the range empty. Other addresses, such as a
  // pattern or "$", are refused.
  if (args.size() < 2 || args[0] != "-n" || args[1].empty() || args[1].back() != 'p') {
    return std::nullopt;
  }
  const std::string_view spec = std::string_view(args[1]).substr(0, args[1].size() - 1);
  SedRead read;
  if (is_ascii_digits(spec)) {
    read.range = std::string(spec);
  } else if (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    if (comma == std::string_view::npos || !is_ascii_digits(spec.substr(0, comma)) ||
        !is_ascii_digits(spec.substr(comma + 1))) {
      return std::nullopt;
    }
    read.range = std::string(spec.substr(0, comma)) + "–" + std::string(spec.substr(comma + 1));
  }
  // The file list may be empty here. Whether that is acceptable depends on the pipe, which
  // Summarizer::add decides.
  const std::optional<Args> files = files_after_options(args.subspan(2));
  if (!files) {
    return std::nullopt;
  }
  read.files = *files;
  return read;
}

struct SearchCommand {
  std::string pattern;
  std::vector<std::string> paths;
};

// What one "rg" or "grep" does: a search, a listing ("--files"), or
// something not summarised.
struct SearchResult {
  // Exactly one of the two is set in each result search_command returns; Summarizer::add relies on
  // this when it reads `search` after finding no `listing`.
  std::optional<SearchCommand> search;
  std::optional<std::vector<std::string>> listing;
};

// Walks the words once. The first plain word becomes the pattern unless "-e" or "--files" came
// before it, and later plain words are paths: "-n foo src" is a search for "foo" in "src", and
// "--files src" is a listing of "src". An option it does not know makes it give up, since that
// option might take the next word as its value and so shift pattern and paths.
std::optional<SearchResult> search_command(Args args) {
  static constexpr std::array<std::string_view, 11> kValueOptions = {
      "-g", "-t", "-T", "-m", "-A", "-B", "-C", "--glob", "--type", "--type-not", "--max-count"};
  static constexpr std::array<std::string_view, 9> kFlags = {
      "--hidden",      "--no-ignore",   "--smart-case",     "--no-heading",   "--line-number",
      "--ignore-case", "--color=never", "--fixed-strings", "--with-filename"};
  if (args.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> pattern;
  std::vector<std::string> paths;
  bool listing = false;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_ended) {
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      if (std::find(kValueOptions.begin(), kValueOptions.end(), arg) != kValueOptions.end()) {
        if (i + 1 >= args.size()) {
          return std::nullopt;
        }
        // Steps over the option's value, which would otherwise be taken for the pattern: in "-g
        // *.rs foo" the pattern is "foo".
        ++i;
        continue;
      }
      // Accepted once, and only before another pattern or a listing. A repeated "-e" falls through
      // to the dash check below and is refused there, because a summary holds a single pattern.
      if ((arg == "-e" || arg == "--regexp") && !pattern && !listing) {
        if (i + 1 >= args.size()) {
          return std::nullopt;
        }
        pattern = args[++i];
        continue;
      }
      if (arg == "--files" && !pattern && paths.empty()) {
        listing = true;
        continue;
      }
      if (std::find(kFlags.begin(), kFlags.end(), arg) != kFlags.end()) {
        continue;
      }
      if (starts_with_dash(arg)) {
        // Lets bundled flags such as "-in" through when each letter is in the set. "-A3" is
        // refused, as "A" is not in it; that option is only known with its value as a separate
        // word.
        if (arg.size() > 1 && only_chars_of(std::string_view(arg).substr(1), "FHScilnruvw")) {
          continue;
        }
        return std::nullopt;  // "-" alone, or an option whose effect is not known
      }
    }
    // After "--" words come here even with a leading dash, so "-- -x src" searches for "-x" in
    // "src".
    if (!pattern && !listing) {
      pattern = arg;
    } else {
      paths.push_back(arg);
    }
  }
  if (listing) {
    return SearchResult{std::nullopt, std::move(paths)};
  }
  if (pattern) {
    return SearchResult{SearchCommand{std::move(*pattern), std::move(paths)}, std::nullopt};
  }
  return std::nullopt;
}

// The paths of "ls" with only options that do not change which files are
// shown.
std::optional<Args> list_paths(Args args) {
  // Skips leading option words only. "-la src" leaves "src", while "src -l" or a letter outside
  // the set reaches files_after_options and is refused there.
  std::size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i].front() == '-' &&
         only_chars_of(std::string_view(args[i]).substr(1), "1AFadhl")) {
    ++i;
  }
  return files_after_options(args.subspan(i));
}

// Rejects words that start a command but name no program: "FOO=1" fails on the "=", and shell
// keywords are listed because they would pass the character test.
bool is_plain_program_word(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kKeywords = {"if", "for", "then", "case", "while", "function"};
  const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
  });
  return plain && std::find(kKeywords.begin(), kKeywords.end(), word) == kKeywords.end();
}

// Subcommands that may appear beside their program. Others are dropped from the text, so "git
// push" is shown as "git".
bool is_shown_subcommand(std::string_view program, std::string_view sub) {
  auto in = [sub](std::initializer_list<std::string_view> subs) {
    return std::find(subs.begin(), subs.end(), sub) != subs.end();
  };
  if (program == "cargo") {
    return in({"build", "check", "clippy", "fmt", "run", "test"});
  }
  if (program == "npm" || program == "pnpm" || program == "yarn") {
    return in({"build", "install", "run", "test"});
  }
  if (program == "git") {
    return in({"branch", "commit", "diff", "log", "show", "status"});
  }
  if (program == "make") {
    return in({"build", "check", "clippy", "fmt", "fmt-check", "test"});
  }
  return false;
}

// The programs a command runs, for a command that is not summarised.
ShellSummary run_summary(const std::vector<CommandSegment>& segments) {
  // Assignments, keywords, paths with odd characters and the like are no
  // program name worth showing.
  if (!is_plain_program_word(segments.front().words.front())) {
    return fallback_summary();
  }
  // A path in front of the program is removed before the lookup, so "/usr/bin/git status -s"
  // becomes "git status". Only the second word is considered; with an option there, the program
  // stands alone.
  if (segments.size() == 1) {
    const std::vector<std::string>& words = segments.front().words;
    const std::string_view program = file_name(words.front());
    if (words.size() > 1 && is_shown_subcommand(program, words[1])) {
      return {std::string(program) + " " + words[1], kLabelRun};
    }
    return {std::string(program), kLabelRun};
  }
  std::vector<std::string_view> programs;
  programs.reserve(segments.size());
  for (const CommandSegment& segment : segments) {
    programs.push_back(file_name(segment.words.front()));
  }
  // Repeated programs count once: "cd x && make && git log" gives "cd, make +1 more".
  return {compact_list(programs, 2), kLabelRunCommands};
}

// Collects what the segments of one command read, search and list. Once add() has returned false
// the collection is incomplete and must be dropped; finish() is meant for the case where each
// segment was accepted.
class Summarizer {
 public:
  // Takes one segment; false when it is not summarised.
  bool add(const CommandSegment& segment) {
    const std::string& program = segment.words.front();
    const Args args = Args(segment.words).subspan(1);
    if (program == "cat") {
      // A piped "cat" is refused, and an unpiped one without files fails in add_read.
      return !segment.piped && add_read(program, args, "");
    }
    if (program == "sed") {
      const std::optional<SedRead> sed = sed_files(args);
      if (!sed) {
        return false;
      }
      if (!segment.piped) {
        return add_read(program, sed->files, sed->range);
      }
      if (!sed->files.empty()) {
        return false;
      }
      // A range printed from the output of a single plain read narrows that
      // read.
      if (!sed->range.empty() && read_mark_) {
        reads_[*read_mark_] += ":" + sed->range;
      }
      return true;
    }
    if (program == "head" || program == "tail") {
      const std::optional<Args> files = line_files(args);
      if (!files) {
        return false;
      }
      if (segment.piped) {
        // As a later pipe stage it only shortens what came before, so it adds nothing and leaves
        // the read mark in place. With files of its own it would read those instead of the pipe,
        // which is not summarised.
        return files->empty();
      }
      return add_read(program, *files, "");
    }
    if (program == "rg" || program == "grep") {
      if (segment.piped) {
        return false;
      }
      std::optional<SearchResult> result = search_command(args);
      if (!result) {
        return false;
      }
      // The mark must not outlive its own pipe: otherwise in "cat a; rg b | sed -n 5p" the range
      // would be attached to "a".
      read_mark_.reset();
      if (result->listing) {
        lists_.push_back(std::move(*result->listing));
      } else {
        searches_.push_back(std::move(*result->search));
      }
      return true;
    }
    if (program == "ls") {
      if (segment.piped) {
        return false;
      }
      const std::optional<Args> paths = list_paths(args);
      if (!paths) {
        return false;
      }
      read_mark_.reset();
      lists_.emplace_back(paths->begin(), paths->end());
      return true;
    }
    return false;
  }

  // At least one collection is filled here, because the first segment is never piped and an
  // accepted unpiped segment adds an entry. One kind alone gets its own wording; a mixture becomes
  // a list of names with a combined label.
  ShellSummary finish() const {
    const bool has_reads = !reads_.empty();
    const bool has_searches = !searches_.empty();
    const bool has_lists = !lists_.empty();
    std::vector<std::string_view> list_paths;
    for (const std::vector<std::string>& listing : lists_) {
      list_paths.insert(list_paths.end(), listing.begin(), listing.end());
    }
    if (has_reads && !has_searches && !has_lists) {
      return {compact_list(reads_, 2), kLabelRead};
    }
    if (has_lists && !has_reads && !has_searches) {
      std::string text = compact_list(list_paths, 2);
      // A listing without paths means the current directory.
      return {text.empty() ? std::string(".") : std::move(text), kLabelListFiles};
    }
    if (has_searches && !has_reads && !has_lists) {
      const SearchCommand& first = searches_.front();
      // Only the first search is spelled out: "rg foo a b && rg bar" gives “foo” in a +1 more · +1
      // more, where the first count is paths and the second is searches.
      std::string text = "“" + abbreviate(first.pattern, kMaxPatternChars) + "” in " +
                         (first.paths.empty() ? std::string("workspace") : compact_list(first.paths, 1));
      if (searches_.size() > 1) {
        text += " · +" + std::to_string(searches_.size() - 1) + " more";
      }
      return {std::move(text), kLabelSearch};
    }
    std::vector<std::string_view> items(reads_.begin(), reads_.end());
    for (const SearchCommand& search : searches_) {
      if (search.paths.empty()) {
        items.push_back("workspace");
      } else {
        items.insert(items.end(), search.paths.begin(), search.paths.end());
      }
    }
    items.insert(items.end(), list_paths.begin(), list_paths.end());
    // The single-kind cases have returned already, so at least two kinds are present, and the one
    // found missing settles which pair it is.
    const std::string_view label = !has_lists      ? kLabelReadAndSearch
                                   : !has_searches ? kLabelReadAndList
                                   : !has_reads    ? kLabelSearchAndList
                                                   : kLabelInspectFiles;
    return {compact_list(items, 2), label};
  }

 private:
  bool add_read(std::string_view program, Args files, const std::string& range) {
    // Without files the command would read its standard input, and there is no name to show.
    if (files.empty()) {
      return false;
    }
    if (files.front() == "--") {
      files = files.subspan(1);
      if (files.empty()) {
        return false;
      }
    } else if (std::any_of(files.begin(), files.end(), [](const std::string& w) { return starts_with_dash(w); })) {
      return false;
    }
    // Where this call's entries start; for a single file it is the index of that file's entry.
    const std::size_t first = reads_.size();
    for (const std::string& file : files) {
      std::string entry(file_name(file));
      if (!range.empty()) {
        entry += ":" + range;
      }
      reads_.push_back(std::move(entry));
    }
    // Only a single plain read can take a range from a "sed -n" stage that
    // follows it in a pipe.
    if ((program == "cat" || program == "head" || program == "tail") && files.size() == 1) {
      read_mark_ = first;
    } else {
      read_mark_.reset();
    }
    return true;
  }

  std::vector<std::string> reads_;
  std::vector<SearchCommand> searches_;
  std::vector<std::vector<std::string>> lists_;
  // Index into `reads_` of the entry a piped "sed -n" may narrow. Each accepted unpiped segment
  // sets or clears it, so it belongs to the pipe at hand. An index stays valid when `reads_`
  // grows.
  std::optional<std::size_t> read_mark_;
};

}  // namespace

ShellSummary summarize(std::string_view command) {
  const std::string_view trimmed = kelvo_base::trim(command);
  if (trimmed.size() > kMaxSplitBytes) {
    return fallback_summary();
  }
  const std::optional<SplitCommand> split = split_command(trimmed);
  if (!split) {
    return fallback_summary();
  }
  Summarizer summarizer;
  for (const CommandSegment& segment : split->segments) {
    if (!summarizer.add(segment)) {
      // One unplaced segment changes the summary of the whole command: "cat a && cargo test"
      // becomes "cat, cargo", with no mention of the file.
      return run_summary(split->segments);
    }
  }
  return summarizer.finish();
}

// Text that already has line feeds keeps its own lines. A single line is cut after each separator,
// which stays at the end of its piece: "a && b | c" has cuts at 4 and 8 and gives "a &&", "b |"
// and "c". The result holds views, so the caller must keep the text alive.
std::vector<std::string_view> command_display_lines(std::string_view command) {
  if (command.find('\n') != std::string_view::npos || command.size() > kMaxSplitBytes) {
    return kelvo_base::split_lines(command);
  }
  // Split untrimmed, since the offsets must index exactly the text that is cut below.
  const std::optional<SplitCommand> split = split_command(command);
  if (!split) {
    return kelvo_base::split_lines(command);
  }
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    const std::string_view piece = kelvo_base::trim(command.substr(start, end - start));
    if (!piece.empty()) {
      lines.push_back(piece);
    }
    start = end;
  };
  for (const std::size_t cut : split->cut_offsets) {
    push(cut);
  }
  // The rest after the last cut. It is empty when the command ends in ";", and `push` then adds no
  // line.
  push(command.size());
  return lines;
}

}  // namespace kelvo_tui::app::tool_timeline
