#include "kelvo_tools/read_only_command.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_tools {

namespace {

struct Word {
  std::string text;            // as the program receives it, quotes removed
  bool expands = false;        // holds an unquoted glob or brace, which may expand to any name
};

// One simple command's words; the operators between commands (|, &&, ||, ;)
// need no keeping: every command of the line must read only.
using Command = std::vector<Word>;

bool is_word_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  switch (c) {
    case '.': case '_': case '-': case '/': case '+': case '=': case ',': case ':': case '@': case '%':
      return true;
    default:
      return false;
  }
}

// Characters that may make a word expand to other words: globs, braces, a
// home folder, and zsh's extended globs.
bool is_glob_char(char c) {
  switch (c) {
    case '*': case '?': case '[': case ']': case '{': case '}': case '~': case '^':
      return true;
    default:
      return false;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  // The line's commands; none when any part of it is not read plainly.
  std::optional<std::vector<Command>> commands() {
    std::vector<Command> out(1);
    while (at_ < line_.size()) {
      const char c = line_[at_];
      if (c == ' ' || c == '\t') {
        end_word(out.back());
        ++at_;
      } else if (c == '|' || c == '&' || c == ';') {
        end_word(out.back());
        if (out.back().empty()) return std::nullopt;
        ended_by_semicolon_ = c == ';';
        if (!take_operator()) return std::nullopt;
        out.emplace_back();
      } else if (c == '>' || c == '<') {
        if (!take_redirection()) return std::nullopt;
      } else if (!take_word_part()) {
        return std::nullopt;
      }
    }
    end_word(out.back());
    // "cat a;" ends as "cat a" does.
    if (out.back().empty() && out.size() > 1 && ended_by_semicolon_) out.pop_back();
    if (out.back().empty()) return std::nullopt;
    return out;
  }

 private:
  bool take_operator() {
    const char c = line_[at_];
    const char next = at_ + 1 < line_.size() ? line_[at_ + 1] : '\0';
    if (c == ';') {
      if (next == ';' || next == '&') return false;  // case terminators
      ++at_;
      return true;
    }
    if (c == '&') {
      if (next != '&') return false;  // a background job outlives the call
      at_ += 2;
      return true;
    }
    if (next == '&') return false;  // |&
    at_ += next == '|' ? 2 : 1;
    return true;
  }

  // A redirection: output only into /dev/null (or one stream onto the
  // other), input from a named file.
  bool take_redirection() {
    // "2>" is a redirection of stream 2 only when the digit stands alone.
    if (in_word_) {
      if (word_.text.size() != 1 || (word_.text[0] != '1' && word_.text[0] != '2') || word_quoted_) return false;
      in_word_ = false;
      word_ = Word{};
    }
    const char c = line_[at_++];
    if (c == '<') {
      if (at_ < line_.size() && (line_[at_] == '<' || line_[at_] == '>' || line_[at_] == '&' || line_[at_] == '(')) {
        return false;  // here-documents, read-write opens, duplications, substitutions
      }
      const auto target = redirection_target();
      return target && !target->text.empty() && !target->expands;
    }
    if (at_ < line_.size() && line_[at_] == '>') ++at_;  // appending to /dev/null is no write either
    if (at_ < line_.size() && line_[at_] == '&') {
      ++at_;
      if (at_ < line_.size() && (line_[at_] == '1' || line_[at_] == '2')) {
        ++at_;
        return at_ == line_.size() || !is_word_char(line_[at_]);
      }
      const auto target = redirection_target();
      return target && target->text == "/dev/null";
    }
    if (at_ < line_.size() && (line_[at_] == '|' || line_[at_] == '!' || line_[at_] == '(')) return false;
    const auto target = redirection_target();
    return target && target->text == "/dev/null" && !target->expands;
  }

  std::optional<Word> redirection_target() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    while (at_ < line_.size()) {
      const char c = line_[at_];
      if (c == ' ' || c == '\t' || c == '|' || c == '&' || c == ';' || c == '>' || c == '<') break;
      if (!take_word_part()) return std::nullopt;
    }
    if (!in_word_) return std::nullopt;
    Word target = std::move(word_);
    word_ = Word{};
    in_word_ = false;
    word_quoted_ = false;
    return target;
  }

  bool take_word_part() {
    const char c = line_[at_];
    if (c == '\'') {
      const std::size_t end = line_.find('\'', at_ + 1);
      if (end == std::string_view::npos) return false;
      word_.text.append(line_.substr(at_ + 1, end - at_ - 1));
      at_ = end + 1;
      in_word_ = true;
      word_quoted_ = true;
      return true;
    }
    if (c == '"') {
      const std::size_t end = line_.find('"', at_ + 1);
      if (end == std::string_view::npos) return false;
      const std::string_view inside = line_.substr(at_ + 1, end - at_ - 1);
      // Expansions and escapes still work inside double quotes.
      if (inside.find_first_of("$`\\!") != std::string_view::npos) return false;
      word_.text.append(inside);
      at_ = end + 1;
      in_word_ = true;
      word_quoted_ = true;
      return true;
    }
    if (is_word_char(c) || is_glob_char(c)) {
      // A word beginning with '=' names a program's path in zsh.
      if (!in_word_ && c == '=') return false;
      if (is_glob_char(c)) word_.expands = true;
      word_.text += c;
      ++at_;
      in_word_ = true;
      return true;
    }
    return false;  // $ ` \ ( ) # ! line breaks and the rest
  }

  void end_word(Command& command) {
    if (!in_word_) return;
    command.push_back(std::move(word_));
    word_ = Word{};
    in_word_ = false;
    word_quoted_ = false;
  }

  std::string_view line_;
  std::size_t at_ = 0;
  Word word_;
  bool in_word_ = false;
  bool word_quoted_ = false;
  bool ended_by_semicolon_ = false;
};

// Whether `given` (a long option's name as typed, before any '=') may name
// `option`: GNU programs take any unambiguous abbreviation.
bool may_name(std::string_view given, std::string_view option) {
  return !given.empty() && option.starts_with(given);
}

std::string_view long_name(std::string_view word) {
  word.remove_prefix(2);
  return word.substr(0, word.find('='));
}

bool find_reads_only(const Command& command) {
  static constexpr std::array<std::string_view, 9> kActing{"-delete", "-exec", "-execdir", "-ok", "-okdir",
                                                           "-fprint", "-fprint0", "-fprintf", "-fls"};
  return std::none_of(command.begin() + 1, command.end(), [](const Word& word) {
    return std::find(kActing.begin(), kActing.end(), word.text) != kActing.end();
  });
}

bool sort_reads_only(const Command& command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string_view word = command[i].text;
    if (word == "--") break;
    if (word.starts_with("--")) {
      const std::string_view name = long_name(word);
      for (std::string_view writes : {"output", "temporary-directory", "compress-program"}) {
        if (may_name(name, writes)) return false;
      }
      continue;
    }
    if (!word.starts_with('-')) continue;
    for (std::size_t at = 1; at < word.size(); ++at) {
      const char letter = word[at];
      if (letter == 'o' || letter == 'T') return false;
      if (letter == 'k' || letter == 't' || letter == 'S') {
        if (at + 1 == word.size()) ++i;  // its value is the next word
        break;
      }
    }
  }
  return true;
}

// uniq writes its second operand.
bool uniq_reads_only(const Command& command) {
  int operands = 0;
  bool options = true;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string_view word = command[i].text;
    if (options && word == "--") {
      options = false;
    } else if (!options || word == "-" || !word.starts_with('-')) {
      ++operands;
    }
  }
  return operands <= 1;
}

// ripgrep runs a preprocessor it is given.
bool rg_reads_only(const Command& command) {
  return std::none_of(command.begin() + 1, command.end(), [](const Word& word) {
    return word.text.starts_with("--pre") || (word.text.starts_with("--") && may_name(long_name(word.text), "pre"));
  });
}

// A sed script of line addresses and the commands p, d, q and =: every
// other command (w, e, s with its flags, r, …) is not read here.
bool plain_sed_script(std::string_view script) {
  std::size_t at = 0;
  const auto address = [&] {
    if (at < script.size() && script[at] == '$') {
      ++at;
      return true;
    }
    if (at < script.size() && script[at] == '/') {
      for (++at; at < script.size(); ++at) {
        if (script[at] == '\\') {
          ++at;
        } else if (script[at] == '/') {
          ++at;
          return true;
        }
      }
      return false;
    }
    const std::size_t start = at;
    while (at < script.size() && std::isdigit(static_cast<unsigned char>(script[at])) != 0) ++at;
    return at > start;
  };
  for (;;) {
    while (at < script.size() && script[at] == ' ') ++at;
    if (at < script.size() && (script[at] == '$' || script[at] == '/' ||
                               std::isdigit(static_cast<unsigned char>(script[at])) != 0)) {
      if (!address()) return false;
      if (at < script.size() && script[at] == ',' && (++at, !address())) return false;
    }
    if (at == script.size() || (script[at] != 'p' && script[at] != 'd' && script[at] != 'q' && script[at] != '=')) {
      return false;
    }
    ++at;
    while (at < script.size() && script[at] == ' ') ++at;
    if (at == script.size()) return true;
    if (script[at] != ';') return false;
    ++at;
  }
}

bool sed_reads_only(const Command& command) {
  bool scripted = false;
  bool options = true;
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string_view word = command[i].text;
    if (options && word == "--") {
      options = false;
      continue;
    }
    if (options && word.starts_with("--")) {
      const std::string_view name = long_name(word);
      if (name == "expression") {
        const std::size_t equals = word.find('=');
        std::string_view script;
        if (equals != std::string_view::npos) {
          script = word.substr(equals + 1);
        } else if (++i < command.size()) {
          script = command[i].text;
        } else {
          return false;
        }
        if (!plain_sed_script(script)) return false;
        scripted = true;
        continue;
      }
      if (name != "quiet" && name != "silent" && name != "regexp-extended" && name != "separate" &&
          name != "unbuffered" && name != "null-data" && name != "posix") {
        return false;
      }
      continue;
    }
    if (options && word.size() > 1 && word.starts_with('-')) {
      for (std::size_t at = 1; at < word.size(); ++at) {
        const char letter = word[at];
        if (letter == 'e') {
          std::string_view script = word.substr(at + 1);
          if (script.empty()) {
            if (++i == command.size()) return false;
            script = command[i].text;
          }
          if (!plain_sed_script(script)) return false;
          scripted = true;
          break;
        }
        if (letter != 'n' && letter != 'E' && letter != 'r' && letter != 's' && letter != 'u' && letter != 'z') {
          return false;  // -i writes, -f reads a script not checked here
        }
      }
      continue;
    }
    if (!scripted) {
      if (!plain_sed_script(word)) return false;
      scripted = true;
    }
  }
  return scripted;
}

enum class Check { None, Find, Sort, Uniq, Rg, Sed };

struct Program {
  std::string_view name;
  Check check;
};

// Programs (and builtins) that read files and print, and write nothing
// whatever their operands; those whose options can write or run something
// are checked.
constexpr std::array kReaders{
    Program{"basename", Check::None}, Program{"cat", Check::None},     Program{"cd", Check::None},
    Program{"cksum", Check::None},    Program{"cmp", Check::None},     Program{"comm", Check::None},
    Program{"cut", Check::None},      Program{"df", Check::None},      Program{"diff", Check::None},
    Program{"dirname", Check::None},  Program{"du", Check::None},      Program{"echo", Check::None},
    Program{"egrep", Check::None},    Program{"false", Check::None},   Program{"fgrep", Check::None},
    Program{"find", Check::Find},     Program{"grep", Check::None},    Program{"head", Check::None},
    Program{"id", Check::None},       Program{"jq", Check::None},      Program{"ls", Check::None},
    Program{"md5sum", Check::None},   Program{"nl", Check::None},      Program{"od", Check::None},
    Program{"pwd", Check::None},      Program{"readlink", Check::None}, Program{"realpath", Check::None},
    Program{"rg", Check::Rg},         Program{"sed", Check::Sed},      Program{"sha1sum", Check::None},
    Program{"sha256sum", Check::None}, Program{"sha512sum", Check::None}, Program{"sort", Check::Sort},
    Program{"stat", Check::None},     Program{"strings", Check::None}, Program{"tail", Check::None},
    Program{"test", Check::None},     Program{"tr", Check::None},      Program{"true", Check::None},
    Program{"uname", Check::None},    Program{"uniq", Check::Uniq},    Program{"wc", Check::None},
    Program{"which", Check::None},    Program{"whoami", Check::None},
};

bool reads_only(const Command& command) {
  const Word& name = command.front();
  if (name.expands) return false;
  const auto program = std::find_if(kReaders.begin(), kReaders.end(),
                                    [&](const Program& p) { return p.name == name.text; });
  if (program == kReaders.end()) return false;
  if (program->check == Check::None) return true;
  // A glob or a brace may expand to a name that reads as an option.
  if (std::any_of(command.begin() + 1, command.end(), [](const Word& word) { return word.expands; })) return false;
  switch (program->check) {
    case Check::Find: return find_reads_only(command);
    case Check::Sort: return sort_reads_only(command);
    case Check::Uniq: return uniq_reads_only(command);
    case Check::Rg: return rg_reads_only(command);
    case Check::Sed: return sed_reads_only(command);
    case Check::None: break;
  }
  return true;
}

bool posix_family(std::string_view shell) {
  const std::size_t slash = shell.rfind('/');
  if (slash != std::string_view::npos) shell.remove_prefix(slash + 1);
  for (std::string_view name : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"}) {
    if (shell == name) return true;
  }
  return false;
}

}  // namespace

bool command_only_reads(std::string_view shell, std::string_view command) {
  if (!posix_family(shell)) return false;
  auto commands = Reader(command).commands();
  if (!commands) return false;
  return std::all_of(commands->begin(), commands->end(), reads_only);
}

}  // namespace kelvo_tools
