// docs/configuration.md against the reader: every key the page names is one
// that parse_config_toml keeps, with the type the page gives, and every
// default the page states is what the reader (or, for a key the reader leaves
// unset, the code that fills it in) gives for a missing key.
//
// The page is read in its own formats, and strictly, so that a change of
// format fails here instead of silently checking nothing:
//   - a table whose first column is "key" lists keys of the table its heading
//     names ("### `[x]`", or "Root settings"), with optional "type",
//     "key missing" / "default" and "no section" columns;
//   - a table whose first column is "section" has one `[x]` and its key list
//     per row; a table whose first column is "variable" is skipped;
//   - a bullet "- `[x]`: <key list>" (or `[[x]]`, an array of tables, read
//     in its first table), and the first paragraph under a
//     "### `[x]`" heading when it starts with a key, are key lists.
// A key list is `key`s separated by ", ", " and " or "; ", each run of keys
// followed by an optional "(note)" that gives its type and default; a
// `[sub.table]` switches the table until the next "; ", "all <type>" types
// every key of the list without one, and ". " ends the list (prose follows).
// Prose elsewhere is not read.
#include <limits.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/json.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_config/env.hpp"
#include "kelvo_config/runtime.hpp"
#include "kelvo_config/search.hpp"
#include "kelvo_config/storage.hpp"
#include "kelvo_config/tools.hpp"

namespace kelvo_config::documentation_test {

using kelvo_base::Json;
using kelvo_base::JsonObject;
using TablePath = std::vector<std::string>;

Json object_with(std::string key, Json value) {
  JsonObject out;
  out.push_back_new(std::move(key), std::move(value));
  return Json(std::move(out));
}

// One key as the page documents it.
struct DocKey {
  std::size_t line = 0;
  TablePath table;                        // from the root; empty for a root key
  std::string key;                        // empty: a table of free-form names
  std::string type;                       // as written; empty when not stated
  std::string when_missing;               // a default literal; empty when not stated
  std::string no_section;                 // the same for an absent section
  std::vector<std::string> named_values;  // `texts` of its note, worth trying as values
};

class MalformedPage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void malformed(std::size_t line, const std::string& what) {
  throw MalformedPage("line " + std::to_string(line) + ": " + what);
}

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string without_bold(std::string s) {
  for (std::size_t at = s.find("**"); at != std::string::npos; at = s.find("**")) s.erase(at, 2);
  return s;
}

// Splits on `sep` where it is not inside a `code span`.
std::vector<std::string> split_outside_code(std::string_view s, char sep) {
  std::vector<std::string> out(1);
  bool code = false;
  for (char c : s) {
    if (c == '`') code = !code;
    if (c == sep && !code) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

std::vector<std::string> code_spans(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t b = s.find('`'); b != std::string::npos; b = s.find('`', b)) {
    const std::size_t e = s.find('`', b + 1);
    if (e == std::string::npos) break;
    out.emplace_back(s.substr(b + 1, e - b - 1));
    b = e + 1;
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A default as the page writes it: none, empty, true, false, a number or a
// `text`, alone or followed by ": ..." or " = ..." that explains it.
std::optional<std::string> literal_of(std::string_view written) {
  const std::string item = trim(without_bold(std::string(written)));
  std::string head;
  if (!item.empty() && item.front() == '`') {
    const std::size_t end = item.find('`', 1);
    if (end == std::string::npos) return std::nullopt;
    head = item.substr(0, end + 1);
  } else {
    head = item.substr(0, item.find_first_of(" :"));
  }
  const std::string_view rest = std::string_view(item).substr(head.size());
  if (!rest.empty() && !rest.starts_with(":") && !rest.starts_with(" =")) return std::nullopt;
  if (head == "none" || head == "empty" || head == "true" || head == "false" || all_digits(head)) return head;
  if (head.size() >= 2 && head.front() == '`') return head;
  return std::nullopt;
}

// The type word an item starts with ("u32", "list of text", ...), without a
// ": explanation" after it.
std::optional<std::string> type_of(std::string_view item) {
  const std::string word = trim(item.substr(0, item.find(':')));
  static const std::set<std::string, std::less<>> kWords = {
      "boolean", "text", "u8", "u16", "u32", "u64", "list", "lists", "table", "table of tables", "any value"};
  if (kWords.contains(word) || word.starts_with("list of ")) return word;
  return std::nullopt;
}

// A path as the page writes a table: `[a.b."<ref>"]`. Placeholders become
// an id the reader takes: "<id>" and "<name>" an id, a model reference
// placeholder a full reference.
TablePath table_path(const std::string& written, std::size_t line) {
  // `[[a]]`, an array of tables at the root: its one segment is "a[]", and
  // each key is checked in the array's first table.
  if (written.size() > 4 && written.starts_with("[[") && written.ends_with("]]") &&
      written.find_first_of(".\"[]", 2) == written.size() - 2) {
    return {written.substr(2, written.size() - 4) + "[]"};
  }
  if (written.size() < 3 || written.front() != '[' || written.back() != ']' || written[1] == '[') {
    malformed(line, "`" + written + "` is not a table name");
  }
  TablePath out;
  std::string segment;
  bool quoted = false;
  auto finish = [&] {
    if (segment.empty()) malformed(line, "empty segment in `" + written + "`");
    if (segment.front() == '<' && segment.back() == '>') {
      segment = (segment == "<ref>" || segment.find('/') != std::string::npos) ? "kelvo/openai/gpt-5" : "x";
    }
    out.push_back(segment);
    segment.clear();
  };
  for (char c : std::string_view(written).substr(1, written.size() - 2)) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '.' && !quoted) {
      finish();
    } else {
      segment.push_back(c);
    }
  }
  finish();
  return out;
}

struct Note {
  std::string type;
  std::string when_missing;
  std::string no_section;
};

// The text between a key's parentheses: "type, default; more", where only the
// leading type and default, "default X" and "no section: X" mean something.
Note read_note(const std::string& text, std::size_t line) {
  Note n;
  const std::vector<std::string> segments = split_outside_code(text, ';');
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const std::string segment = trim(segments[s]);
    if (s == 0) {
      const std::vector<std::string> items = split_outside_code(segment, ',');
      std::size_t first = 0;
      if (std::optional<std::string> t = type_of(items[0])) {
        n.type = *t;
        first = 1;
      }
      if (first < items.size()) {
        if (std::optional<std::string> lit = literal_of(items[first])) n.when_missing = *lit;
      }
    } else if (segment.starts_with("default ")) {
      std::optional<std::string> lit = literal_of(segment.substr(8));
      if (!lit) malformed(line, "\"" + segment + "\" names no default value");
      if (!n.when_missing.empty() && n.when_missing != *lit) malformed(line, "two defaults in (" + text + ")");
      n.when_missing = *lit;
    } else if (segment.starts_with("no section: ")) {
      std::optional<std::string> lit = literal_of(segment.substr(12));
      if (!lit) malformed(line, "\"" + segment + "\" names no value");
      n.no_section = *lit;
    }
  }
  return n;
}

struct ListOptions {
  bool defaults = true;     // notes give defaults (else only types)
  bool colon_ends = false;  // "`key`: prose" ends the list (key cells)
};

std::vector<DocKey> read_key_list(const std::string& text, const std::vector<TablePath>& base, std::size_t line,
                                  ListOptions options) {
  std::vector<DocKey> out;
  std::vector<TablePath> tables = base;
  std::size_t run = 0;  // first key the next note applies to
  std::size_t p = 0;
  auto at = [&](std::string_view s) { return std::string_view(text).substr(p).starts_with(s); };
  auto near = [&] { return "\"" + text.substr(p, 40) + "\""; };
  auto code = [&] {
    if (!at("`")) malformed(line, "expected a `key` or a `[table]` at " + near());
    const std::size_t end = text.find('`', p + 1);
    if (end == std::string::npos) malformed(line, "unclosed ` at " + near());
    std::string c = text.substr(p + 1, end - p - 1);
    p = end + 1;
    return c;
  };
  auto note = [&] {
    p += 2;  // " ("
    int depth = 1;
    bool in_code = false;
    const std::size_t start = p;
    for (; p < text.size(); ++p) {
      if (text[p] == '`') in_code = !in_code;
      if (in_code) continue;
      if (text[p] == '(') ++depth;
      if (text[p] == ')' && --depth == 0) break;
    }
    if (p >= text.size()) malformed(line, "unclosed ( in \"" + text.substr(start - 2) + "\"");
    std::string inner = text.substr(start, p - start);
    ++p;
    return inner;
  };
  for (;;) {
    if (at("all ")) {
      const std::size_t end = text.find_first_of(".;,", p);
      const std::string word = trim(text.substr(p + 4, end == std::string::npos ? end : end - p - 4));
      std::optional<std::string> t = type_of(word);
      if (!t || *t != word) malformed(line, "\"all " + word + "\" names no type");
      for (DocKey& k : out) {
        if (k.type.empty()) k.type = *t;
      }
      p = end == std::string::npos ? text.size() : end;
    } else {
      const std::string c = code();
      if (c.starts_with("[")) {
        tables = {table_path(c, line)};
        while (at(" and `[")) {
          p += 5;
          tables.push_back(table_path(code(), line));
        }
        run = out.size();
        if (at(" (")) {
          note();  // "(name = value)": a table of free-form names
          for (const TablePath& t : tables) out.push_back(DocKey{line, t, "", "", "", "", {}});
          run = out.size();
        } else if (at(" with `")) {
          p += 6;
          continue;
        } else if (at(" `")) {
          p += 1;
          continue;
        } else {
          malformed(line, "`" + c + "` must be followed by its keys or a (note)");
        }
      } else {
        for (char ch : c) {
          if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') {
            malformed(line, "`" + c + "` is not a key");
          }
        }
        for (const TablePath& t : tables) out.push_back(DocKey{line, t, c, "", "", "", {}});
        if (at(" (")) {
          const std::string inner = note();
          Note n = read_note(inner, line);
          for (std::size_t i = run; i < out.size(); ++i) {
            out[i].type = n.type;
            out[i].named_values = code_spans(inner);
            if (options.defaults) {
              out[i].when_missing = n.when_missing;
              out[i].no_section = n.no_section;
            }
          }
          run = out.size();
        }
      }
    }
    if (p == text.size()) break;
    if (at("; ")) {
      p += 2;
      tables = base;
      run = out.size();
    } else if (at(", and ")) {
      p += 6;
    } else if (at(", ")) {
      p += 2;
    } else if (at(" and ")) {
      p += 5;
    } else if (at(".") && (p + 1 == text.size() || text[p + 1] == ' ')) {
      break;
    } else if (options.colon_ends && at(": ")) {
      break;
    } else {
      malformed(line, "unexpected text at " + near());
    }
  }
  return out;
}

std::vector<std::string> table_cells(const std::string& row, std::size_t line) {
  const std::string t = trim(row);
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') malformed(line, "a table row must start and end with |");
  std::vector<std::string> cells = split_outside_code(std::string_view(t).substr(1, t.size() - 2), '|');
  for (std::string& c : cells) c = trim(c);
  return cells;
}

std::string default_cell(const std::string& cell, std::size_t line) {
  std::optional<std::string> lit = literal_of(cell);
  if (!lit || trim(without_bold(cell)) != *lit) {
    malformed(line, "\"" + cell + "\" is not a default (none, empty, true, false, a number or a `text`)");
  }
  return *lit;
}

std::string type_cell(const std::string& cell, std::size_t line) {
  if (std::optional<std::string> t = type_of(cell); t && *t == cell) return cell;
  // `a` or `b`: the values of an enumeration.
  std::string rest = cell;
  for (const std::string& v : code_spans(cell)) rest.erase(rest.find("`" + v + "`"), v.size() + 2);
  for (std::string_view sep : {" or ", ", "}) {
    for (std::size_t at = rest.find(sep); at != std::string::npos; at = rest.find(sep)) rest.erase(at, sep.size());
  }
  if (code_spans(cell).empty() || !trim(rest).empty()) malformed(line, "\"" + cell + "\" is not a type");
  return cell;
}

void read_table(const std::vector<std::string>& rows, std::size_t first_line,
                const std::optional<TablePath>& heading_table, std::vector<DocKey>& out) {
  const std::vector<std::string> header = table_cells(rows[0], first_line);
  if (rows.size() < 2 || table_cells(rows[1], first_line + 1).size() != header.size()) {
    malformed(first_line + 1, "a table needs a separator row under its header");
  }
  if (header[0] == "variable") return;
  if (header[0] == "section") {
    if (header.size() != 2 || !header[1].starts_with("keys (")) {
      malformed(first_line, "expected | section | keys (...) |");
    }
    for (std::size_t r = 2; r < rows.size(); ++r) {
      const std::size_t line = first_line + r;
      const std::vector<std::string> cells = table_cells(rows[r], line);
      const std::vector<std::string> spans = code_spans(cells[0]);
      if (cells.size() != 2 || spans.size() != 1 || cells[0] != "`" + spans[0] + "`") {
        malformed(line, "a section row starts with one `[section]`");
      }
      std::vector<DocKey> keys = read_key_list(cells[1], {table_path(spans[0], line)}, line, {});
      out.insert(out.end(), keys.begin(), keys.end());
    }
    return;
  }
  if (header[0] != "key") malformed(first_line, "a table of unknown kind: its first column is \"" + header[0] + "\"");
  if (!heading_table) malformed(first_line, "a key table under a heading that names no table");
  for (const std::string& h : header) {
    if (h != "key" && h != "type" && h != "key missing" && h != "default" && h != "no section" && h != "meaning") {
      malformed(first_line, "unknown column \"" + h + "\"");
    }
  }
  for (std::size_t r = 2; r < rows.size(); ++r) {
    const std::size_t line = first_line + r;
    const std::vector<std::string> cells = table_cells(rows[r], line);
    if (cells.size() != header.size()) malformed(line, "the row has a different number of cells than its header");
    std::vector<DocKey> keys = read_key_list(cells[0], {*heading_table}, line, {.defaults = false, .colon_ends = true});
    for (std::size_t c = 1; c < header.size(); ++c) {
      for (DocKey& k : keys) {
        if (header[c] == "type") k.type = type_cell(cells[c], line);
        if (header[c] == "key missing" || header[c] == "default") k.when_missing = default_cell(cells[c], line);
        if (header[c] == "no section") k.no_section = default_cell(cells[c], line);
      }
    }
    out.insert(out.end(), keys.begin(), keys.end());
  }
}

// "- `[a]`, `[b]` and `[c]`: <key list>".
void read_bullet(const std::string& text, std::size_t line, std::vector<DocKey>& out) {
  std::vector<TablePath> tables;
  std::size_t p = 2;  // "- "
  for (;;) {
    const std::size_t end = text.find('`', p + 1);
    if (text.compare(p, 2, "`[") != 0 || end == std::string::npos) malformed(line, "expected a `[table]`");
    tables.push_back(table_path(text.substr(p + 1, end - p - 1), line));
    p = end + 1;
    if (text.compare(p, 2, ": ") == 0) break;
    if (text.compare(p, 2, ", ") == 0) {
      p += 2;
    } else if (text.compare(p, 5, " and ") == 0) {
      p += 5;
    } else {
      malformed(line, "a bullet's tables end with \": \"");
    }
  }
  std::vector<DocKey> keys = read_key_list(text.substr(p + 2), tables, line, {});
  out.insert(out.end(), keys.begin(), keys.end());
}

std::vector<DocKey> read_page(const std::string& page) {
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  std::vector<DocKey> out;
  std::optional<TablePath> heading_table;  // the table the current heading names; {} for the root
  bool after_heading = false;              // nothing read yet under that heading
  bool fenced = false;
  auto continues = [&](std::size_t i) {
    const std::string& l = lines[i];
    return !trim(l).empty() && !l.starts_with("#") && !l.starts_with("|") && !l.starts_with("- ") &&
           !l.starts_with("```");
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::size_t line = i + 1;
    if (l.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced || trim(l).empty()) continue;
    if (l.starts_with("#")) {
      const std::string title = trim(l.substr(l.find_first_not_of('#')));
      const std::vector<std::string> spans = code_spans(title);
      heading_table.reset();
      if (title == "Root settings") heading_table = TablePath{};
      if (spans.size() == 1 && title == "`" + spans[0] + "`" && spans[0].starts_with("[")) {
        heading_table = table_path(spans[0], line);
      }
      after_heading = true;
      continue;
    }
    if (l.starts_with("|")) {
      std::vector<std::string> rows;
      for (; i < lines.size() && lines[i].starts_with("|"); ++i) rows.push_back(lines[i]);
      --i;
      read_table(rows, line, heading_table, out);
    } else if (l.starts_with("- ")) {
      std::string text = trim(l);
      for (; i + 1 < lines.size() && lines[i + 1].starts_with("  ") && continues(i + 1); ++i) {
        text += " " + trim(lines[i + 1]);
      }
      if (text.starts_with("- `[")) read_bullet(text, line, out);
    } else {
      std::string text = trim(l);
      for (; i + 1 < lines.size() && continues(i + 1); ++i) text += " " + trim(lines[i + 1]);
      if (after_heading && heading_table && !heading_table->empty() && text.starts_with("`") &&
          !text.starts_with("`[")) {
        std::vector<DocKey> keys = read_key_list(text, {*heading_table}, line, {});
        out.insert(out.end(), keys.begin(), keys.end());
      }
    }
    after_heading = false;
  }
  return out;
}

// ---- What the reader makes of a key ----

bool array_table(const TablePath& table) { return table.size() == 1 && table[0].ends_with("[]"); }

// The table's header line: `["a"."b"]`, or `[["a"]]` for an array of tables.
std::string header(const TablePath& table) {
  if (array_table(table)) return "[[\"" + table[0].substr(0, table[0].size() - 2) + "\"]]";
  std::string out;
  for (const std::string& s : table) out += (out.empty() ? "\"" : ".\"") + s + "\"";
  return "[" + out + "]";
}

std::string dotted(const TablePath& table, const std::string& key = "") {
  std::string out;
  for (const std::string& s : table) out += (out.empty() ? "" : ".") + (s.ends_with("[]") ? s.substr(0, s.size() - 2) + "[0]" : s);
  if (!key.empty()) out += (out.empty() ? "" : ".") + key;
  return out;
}

std::optional<Json> lookup(const JsonObject& record, const TablePath& sub, const std::string& key) {
  const JsonObject* at = &record;
  for (const std::string& s : sub) {
    const bool array = s.ends_with("[]");
    const Json* next = at->find(array ? s.substr(0, s.size() - 2) : s);
    if (next != nullptr && array) next = next->is_array() && !next->get_array().empty() ? &next->get_array()[0] : nullptr;
    if (next == nullptr || !next->is_object()) return std::nullopt;
    at = next->if_object();
  }
  const Json* found = at->find(key);
  return found ? std::optional<Json>(*found) : std::nullopt;
}

struct ReadBack {
  bool parsed = false;
  std::string error;          // when not parsed
  std::optional<Json> value;  // the key in the written record; absent when left out
};

// Reads a document with `table` holding `key = value` (or nothing when
// `value` is empty) and looks the key up in the record written back. Keys
// the reader requires of the table or of a table above it are added as
// texts.
ReadBack read_back(const TablePath& table, const std::string& key, const std::string& value) {
  std::map<std::size_t, std::string> required;  // by the length of the table path that requires them
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string text;
    for (std::size_t depth = 1; depth < table.size(); ++depth) {
      if (auto it = required.find(depth); it != required.end()) {
        text += header(TablePath(table.begin(), table.begin() + depth)) + "\n" + it->second;
      }
    }
    if (!table.empty()) text += header(table) + "\n" + required[table.size()];
    if (!value.empty()) text += "\"" + key + "\" = " + value + "\n";
    try {
      return {true, "", lookup(to_toml_table(parse_config_toml(text)), table, key)};
    } catch (const ConfigParseError& e) {
      constexpr std::string_view kMissing = "missing field `";
      std::size_t depth = table.size();
      while (depth > 0 && dotted(TablePath(table.begin(), table.begin() + depth)) != e.key_path()) --depth;
      if (e.detail().starts_with(kMissing) && depth > 0) {
        const std::string name = e.detail().substr(kMissing.size(), e.detail().size() - kMissing.size() - 1);
        required[depth] += "\"" + name + "\" = \"x\"\n";
        continue;
      }
      return {false, e.what(), std::nullopt};
    }
  }
  return {false, "too many required keys", std::nullopt};
}

struct Candidate {
  std::string toml;
  Json expected;
};

std::vector<Candidate> generic_candidates() {
  return {{"true", Json(true)},
          {"1", Json(1)},
          {"\"x\"", Json("x")},
          {"[\"x\"]", Json::array({"x"})},
          {"[1]", Json::array({1})},
          {"{}", Json::object()},
          {"{ x = {} }", object_with("x", Json::object())}};
}

// Values of a type as the page writes it; `all_of` when every one must be
// kept (the values of an enumeration), else any one.
std::vector<Candidate> typed_candidates(const std::string& type, bool& all_of) {
  all_of = false;
  if (type == "boolean") return {{"true", Json(true)}};
  if (type == "text") return {{"\"x\"", Json("x")}};
  if (type == "u8") return {{"255", Json(255)}};
  if (type == "u16") return {{"65535", Json(65535)}};
  if (type == "u32") return {{"4294967295", Json(4294967295u)}};
  if (type == "u64") return {{"9223372036854775807", Json(std::uint64_t{9223372036854775807u})}};
  if (type == "list" || type == "lists") return {{"[\"x\"]", Json::array({"x"})}, {"[1]", Json::array({1})}};
  if (type == "list of text") return {{"[\"x\"]", Json::array({"x"})}};
  if (type.starts_with("list of ")) return {{"[1]", Json::array({1})}};
  if (type == "table") return {{"{}", Json::object()}};
  if (type == "table of tables") return {{"{ x = {} }", object_with("x", Json::object())}};
  if (type == "any value") return {{"\"x\"", Json("x")}, {"{ x = 1 }", object_with("x", Json(1))}};
  all_of = true;
  std::vector<Candidate> out;
  for (const std::string& v : code_spans(type)) out.push_back({"\"" + v + "\"", Json(v)});
  return out;
}

bool kept(const TablePath& table, const std::string& key, const Candidate& c, std::string* error = nullptr) {
  const ReadBack r = read_back(table, key, c.toml);
  if (!r.parsed && error != nullptr) *error = r.error;
  return r.parsed && r.value && *r.value == c.expected;
}

bool any_kept(const TablePath& table, const std::string& key, const std::vector<Candidate>& candidates,
              std::string* error = nullptr) {
  for (const Candidate& c : candidates) {
    if (kept(table, key, c, error)) return true;
  }
  return false;
}

// A table the reader keeps whole, whatever its keys: their defaults belong
// to whoever reads the table, not to the reader.
bool free_form(const TablePath& table) { return any_kept(table, "kelvo_doc_probe", generic_candidates()); }

// Keys that the reader leaves unset and whose users put a value in their
// place: the page states that value.
const std::map<std::string, Json>& used_when_missing() {
  static const std::map<std::string, Json> values = [] {
    const EnvLookup no_env = env_from_map({});
    const auto swarm = resolve_agent_swarm_config(AgentSwarmConfig{}, no_env);
    const ResolvedLifecycleConfig life = resolve_lifecycle_config(LifecycleConfig{}, std::nullopt, no_env);
    auto opt = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); };
    return std::map<std::string, Json>{
        {"agent_swarm.max_subagents", Json(swarm.max_subagents)},
        {"agent_swarm.initial_launch_limit", Json(swarm.initial_launch_limit)},
        {"agent_swarm.launch_interval_ms", Json(swarm.launch_interval_ms)},
        {"agent_swarm.max_concurrency", opt(swarm.max_concurrency)},
        {"agent_swarm.child_timeout_seconds", opt(swarm.child_timeout_seconds)},
        {"agent_swarm.rate_limit_max_retries", Json(swarm.rate_limit_max_retries)},
        {"agent_swarm.rate_limit_base_backoff_ms", Json(swarm.rate_limit_base_backoff_ms)},
        {"agent_swarm.rate_limit_shrink_interval_ms", Json(swarm.rate_limit_shrink_interval_ms)},
        {"agent_swarm.rate_limit_recovery_interval_ms", Json(swarm.rate_limit_recovery_interval_ms)},
        {"lifecycle.shutdown_drain_timeout_ms", Json(life.shutdown_drain_timeout_ms)},
        {"lifecycle.process_grace_timeout_ms", Json(life.process_grace_timeout_ms)},
        {"lifecycle.process_kill_timeout_ms", Json(life.process_kill_timeout_ms)},
        {"lifecycle.cancel_tasks_on_session_end", Json(life.cancel_tasks_on_session_end)},
        {"lifecycle.max_completed_process_diagnostics", Json(life.max_completed_process_diagnostics)},
        {"cua.program", Json(std::string(kDefaultCuaProgram))},
    };
  }();
  return values;
}

// What stands in for an absent section where it differs from an empty table.
const std::map<std::string, JsonObject>& absent_section_records() {
  static const std::map<std::string, JsonObject> records = {
      {"policy_modes", to_toml_table(PolicyModesConfig::default_record())},
      {"commands", to_toml_table(CommandsConfig::default_record())},
      {"web_search", to_toml_table(WebSearchConfig::default_record())},
      {"search_index", to_toml_table(SearchIndexConfig::default_record())},
      {"memories", to_toml_table(MemoriesConfig::default_record())},
  };
  return records;
}

bool matches(const std::string& literal, const std::optional<Json>& v) {
  if (literal == "none") return !v || v->is_null();
  if (literal == "empty") return !v || v->is_null() || ((v->is_array() || v->is_object()) && v->empty());
  if (!v) return false;
  if (literal == "true" || literal == "false") return *v == Json(literal == "true");
  if (all_digits(literal)) return v->as_u64() == std::stoull(literal);
  return v->is_string() && "`" + *v->if_string() + "`" == literal;
}

std::string shown(const std::optional<Json>& v) {
  return v && !v->is_null() ? kelvo_base::to_json_string(*v) : std::string("nothing");
}

// What is wrong with the page's word on one key; empty when nothing.
std::vector<std::string> check(const DocKey& k) {
  std::vector<std::string> problems;
  const std::string where = "line " + std::to_string(k.line) + ": `" + dotted(k.table, k.key) + "`: ";
  if (k.key.empty()) {
    if (!free_form(k.table)) problems.push_back(where + "documented as a table of free names, which the reader drops");
    return problems;
  }
  std::string error;
  if (!k.type.empty()) {
    bool all_of = false;
    std::vector<Candidate> candidates = typed_candidates(k.type, all_of);
    // An address is text that the reader also checks for its scheme.
    if (k.key == "base_url" && k.type == "text") candidates = {{"\"http://x\"", Json("http://x")}};
    bool ok = !all_of && any_kept(k.table, k.key, candidates, &error);
    if (all_of) {
      ok = true;
      for (const Candidate& c : candidates) ok = kept(k.table, k.key, c, &error) && ok;
    }
    if (!ok && error.empty()) problems.push_back(where + "the reader does not know this key");
    if (!ok && !error.empty()) problems.push_back(where + "the reader does not take it as " + k.type + ": " + error);
    static const std::map<std::string, std::string, std::less<>> kJustTooBig = {
        {"u8", "256"}, {"u16", "65536"}, {"u32", "4294967296"}};
    const auto too_big = kJustTooBig.find(k.type);
    if (ok && too_big != kJustTooBig.end() && read_back(k.table, k.key, too_big->second).parsed) {
      problems.push_back(where + "the page says " + k.type + ", but the reader takes " + too_big->second);
    }
  } else {
    std::vector<Candidate> candidates;
    for (const std::string& v : k.named_values) candidates.push_back({"\"" + v + "\"", Json(v)});
    for (Candidate& c : generic_candidates()) candidates.push_back(std::move(c));
    if (!any_kept(k.table, k.key, candidates)) problems.push_back(where + "the reader does not know this key");
  }
  if (!problems.empty()) return problems;

  const auto used = used_when_missing().find(dotted(k.table, k.key));
  if (!k.when_missing.empty() && !free_form(k.table)) {
    std::optional<Json> got;
    if (used != used_when_missing().end()) {
      got = used->second;
    } else {
      const ReadBack r = read_back(k.table, k.key, "");
      if (!r.parsed) {
        problems.push_back(where + "an empty table does not read: " + r.error);
        return problems;
      }
      got = r.value;
    }
    if (!matches(k.when_missing, got)) {
      problems.push_back(where + "the page says " + k.when_missing + " when the key is missing, but it is " +
                         shown(got));
    }
  }
  if (!k.no_section.empty()) {
    std::optional<Json> got;
    const auto record = k.table.empty() ? absent_section_records().end() : absent_section_records().find(k.table[0]);
    if (used != used_when_missing().end()) {
      got = used->second;
    } else if (record != absent_section_records().end()) {
      got = lookup(record->second, TablePath(k.table.begin() + 1, k.table.end()), k.key);
    } else {
      got = read_back(k.table, k.key, "").value;
    }
    if (!matches(k.no_section, got)) {
      problems.push_back(where + "the page says " + k.no_section + " without the section, but it is " +
                         shown(got));
    }
  }
  return problems;
}

std::vector<std::string> check_all(const std::vector<DocKey>& keys) {
  std::vector<std::string> problems;
  for (const DocKey& k : keys) {
    for (std::string& p : check(k)) problems.push_back(std::move(p));
  }
  return problems;
}

std::vector<std::string> check_page(const std::string& page) { return check_all(read_page(page)); }

std::filesystem::path page_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::filesystem::path exe(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
  return exe.parent_path() / KELVO_CONFIG_PAGE_FROM_TESTS;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n  " + l;
  return out;
}

TEST(ConfigurationPage, EveryDocumentedKeyIsReadWithItsTypeAndDefault) {
  const std::filesystem::path path = page_path();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  std::vector<DocKey> keys;
  try {
    keys = read_page(text.str());
  } catch (const MalformedPage& e) {
    FAIL() << "docs/configuration.md " << e.what();
  }
  ASSERT_FALSE(keys.empty()) << path << " names no keys";
  const std::vector<std::string> problems = check_all(keys);
  EXPECT_TRUE(problems.empty()) << "docs/configuration.md disagrees with the reader:" << joined(problems);
}

// The checker itself: each kind of wrong word on a key is reported with its
// line, and a right one is not.
TEST(ConfigurationPage, ReportsUnknownKeysWrongTypesAndWrongDefaults) {
  const std::string page =
      "## Root settings\n"                                            // 1
      "\n"                                                            // 2
      "| key | type | meaning |\n"                                    // 3
      "|---|---|---|\n"                                               // 4
      "| `model` | text | fine |\n"                                   // 5
      "| `modle` | text | misspelt |\n"                               // 6
      "| `auto_compact_token_limit` | u64 | too wide |\n"             // 7
      "\n"                                                            // 8
      "### `[speed_policy]`\n"                                        // 9
      "\n"                                                            // 10
      "`enabled` (boolean, false), `eval_deadline_seconds` (u64).\n"  // 11
      "\n"                                                            // 12
      "| section | keys (key missing) |\n"                            // 13
      "|---|---|\n"                                                   // 14
      "| `[agent_swarm]` | `max_subagents` (64); all u64 |\n"         // 15
      "| `[review]` | `[review.publishers]` (name = any value), `[tools]` (name = list) |\n"  // 16
      "| `[web_search]` | `[web_search.tavily]` `enabled`, `nope` (false) |\n"               // 17
      "\n"
      "- `[providers.<id>]`: `protocol` (`responses`), `region` (text).\n";  // 19
  EXPECT_EQ(joined(check_page(page)),
            joined({
                "line 6: `modle`: the reader does not know this key",
                "line 7: `auto_compact_token_limit`: the reader does not take it as u64: TOML parse error at line 1, "
                "column 30: key `auto_compact_token_limit`: invalid value: integer `9223372036854775807`, expected u32",
                "line 11: `speed_policy.enabled`: the page says false when the key is missing, but it is true",
                "line 15: `agent_swarm.max_subagents`: the page says 64 when the key is missing, but it is 128",
                "line 16: `tools`: documented as a table of free names, which the reader drops",
                "line 17: `web_search.tavily.nope`: the reader does not know this key",
            }));
}

TEST(ConfigurationPage, RefusesEntriesOutsideItsFormats) {
  const struct {
    const char* page;
    const char* error;
  } cases[] = {
      {"| section | keys (key missing) |\n|---|---|\n| `[context]` | file_backed_dynamic_context (true) |\n",
       "line 3: expected a `key` or a `[table]` at \"file_backed_dynamic_context (true)\""},
      {"| section | keys (key missing) |\n|---|---|\n| `[context]` | `file_backed_dynamic_context` (true |\n",
       "line 3: unclosed ( in \" (true\""},
      {"| section | keys (key missing) |\n|---|---|\n| `[context]` | `a` (true) `b` |\n",
       "line 3: unexpected text at \" `b`\""},
      {"| section | keys |\n|---|---|\n", "line 1: expected | section | keys (...) |"},
      {"| name | meaning |\n|---|---|\n", "line 1: a table of unknown kind: its first column is \"name\""},
      {"## Notes\n\n| key | meaning |\n|---|---|\n", "line 3: a key table under a heading that names no table"},
      {"### `[commands]`\n\n| key | kind |\n|---|---|\n", "line 3: unknown column \"kind\""},
      {"### `[commands]`\n\n| key | key missing |\n|---|---|\n| `enabled` | yes, mostly |\n",
       "line 5: \"yes, mostly\" is not a default (none, empty, true, false, a number or a `text`)"},
      {"## Root settings\n\n| key | type |\n|---|---|\n| `model` | string |\n", "line 5: \"string\" is not a type"},
      {"### `[agent_swarm]`\n\n`max_subagents`; all numbers.\n", "line 3: \"all numbers\" names no type"},
      {"- `[providers.<id>] `api_key`\n", "line 1: `[providers.<id>] ` is not a table name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    try {
      read_page(c.page);
      ADD_FAILURE() << "read without error";
    } catch (const MalformedPage& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace kelvo_config::documentation_test
