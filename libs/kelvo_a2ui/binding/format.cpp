// Date and number formats of the "formatDate", "formatNumber" and
// "formatCurrency" functions.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/local_time.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::format {

using kelvo_base::Json;

// The first character is taken as the quote mark without a check, and the same mark must close the
// literal, so the other kind may appear inside. The cursor moves only on success: from "a\"b" + 1
// the result is a"b, and + 1 is left.
std::optional<std::string> quoted(std::string_view& cursor) {
  if (cursor.empty()) return std::nullopt;
  char quote = cursor.front();
  std::string out;
  for (std::size_t i = 1; i < cursor.size(); ++i) {
    char c = cursor[i];
    if (c == '\\') {
      if (++i >= cursor.size()) return std::nullopt;
      out += cursor[i];
    } else if (c == quote) {
      cursor.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

namespace {

// Indexed by month - 1. The short form copies three characters, so no entry may be shorter than
// "May".
const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};
const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string field(char letter, std::size_t run, const local_time::Fields& t) {
  switch (letter) {
    case 'y':
      // The remainder of a negative year is negative or zero; adding 100 and reducing again brings
      // it to 0..99, so -44 gives "56".
      if (run == 2) return two(static_cast<int>(((t.year % 100) + 100) % 100));
      {
        char buf[24];
        // The wider field makes room for the minus sign: -44 is "-0044" and 988 is "0988".
        std::snprintf(buf, sizeof buf, t.year < 0 ? "%05lld" : "%04lld", static_cast<long long>(t.year));
        return buf;
      }
    case 'M':
      if (run == 1) return std::to_string(t.month);
      if (run == 2) return two(t.month);
      if (run == 3) return std::string(MONTHS[t.month - 1], 3);
      return MONTHS[t.month - 1];
    case 'E': return run <= 3 ? std::string(WEEKDAYS[t.weekday], 3) : WEEKDAYS[t.weekday];
    case 'd': return run == 1 ? std::to_string(t.day) : two(t.day);
    case 'H': return run == 1 ? std::to_string(t.hour) : two(t.hour);
    case 'h': {
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      int h = t.hour % 12 == 0 ? 12 : t.hour % 12;
      return run == 1 ? std::to_string(h) : two(h);
    }
    case 'm': return two(t.minute);
    case 's': return two(t.second);
    case 'a': return t.hour < 12 ? "AM" : "PM";
    default: return {};
  }
}

// Must name the same letters as the cases of field: a letter listed only here would vanish from
// the output.
bool known_letter(char c) {
  return c == 'y' || c == 'M' || c == 'E' || c == 'd' || c == 'H' || c == 'h' || c == 'm' || c == 's' || c == 'a';
}

// A null prefix means the code and a space are used, as for currencies not in the table; decimals
// applies when the arguments give no count.
struct Currency {
  const char* code;
  const char* prefix;
  int decimals;
};

constexpr Currency CURRENCIES[] = {
    {"USD", "$", 2},   {"EUR", "\u20ac", 2},  {"GBP", "\u00a3", 2}, {"JPY", "\u00a5", 0},
    {"KRW", "\u20a9", 0}, {"INR", "\u20b9", 2}, {"CNY", "CN\u00a5", 2}, {"CAD", "CA$", 2},
    {"AUD", "A$", 2},  {"BHD", nullptr, 3},   {"JOD", nullptr, 3},  {"KWD", nullptr, 3},
    {"OMR", nullptr, 3}, {"TND", nullptr, 3},
};

}  // namespace

std::optional<std::string> date(const Json& args) {
  const Json* value = args.find("value");
  if (!value) return std::nullopt;
  std::optional<local_time::Fields> when;
  if (value->is_integer()) {
    std::optional<std::int64_t> ms = value->as_i64();
    if (!ms) return std::nullopt;
    when = local_time::from_unix_millis(*ms);
  } else if (const std::string* s = value->if_string()) {
    when = local_time::parse_date_text(*s);
  }
  if (!when) return std::nullopt;
  const Json* format = args.find("format");
  if (!format || !format->is_string() || format->if_string()->size() > 512) return std::nullopt;
  std::string_view pattern = *format->if_string();
  std::string out;
  bool in_quotes = false;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '\'') {
      // A doubled quote is a literal one, inside quoted text or outside: h 'o''clock' at three
      // gives "3 o'clock". A quote left open makes the rest literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        out += '\'';
        i += 2;
      } else {
        in_quotes = !in_quotes;
        ++i;
      }
      continue;
    }
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (in_quotes || !letter) {
      out += c;
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    // Unknown letters are copied as they stand, so the T in yyyy-MM-ddTHH needs no quotes.
    if (known_letter(c)) {
      out += field(c, run, *when);
    } else {
      out.append(pattern.substr(i, run));
    }
    i += run;
  }
  return out;
}

std::optional<std::string> number(const Json& args, bool currency) {
  // Static, because arg returns a reference to it for a missing key; a missing argument and a null
  // one thus read alike.
  static const Json null_value;
  auto arg = [&](std::string_view key) -> const Json& {
    const Json* v = args.find(key);
    return v ? *v : null_value;
  };
  std::optional<double> value = binding::number(arg("value"));
  if (!value) return std::nullopt;
  std::string prefix;
  int decimals = 3;
  if (currency) {
    const std::string* code = arg("currency").if_string();
    if (!code || code->size() != 3) return std::nullopt;
    std::string upper;
    for (char c : *code) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
      upper += kelvo_base::ascii_upper(c);
    }
    decimals = 2;
    prefix = upper + " ";
    for (const Currency& entry : CURRENCIES) {
      if (upper == entry.code) {
        decimals = entry.decimals;
        if (entry.prefix) prefix = entry.prefix;
      }
    }
  }
  const Json& given = arg("decimals");
  // A fraction is cut off, so 2.7 means 2 decimals. Text that is no number keeps the default, but
  // a number outside 0 to 20 fails the call.
  if (given.is_number() || given.is_string()) {
    if (std::optional<double> d = binding::number(given)) {
      if (*d < 0 || *d > 20) return std::nullopt;
      decimals = static_cast<int>(*d);
    }
  }
  bool group = !(arg("grouping") == Json(false));
  // Fixed notation of the exact binary value, rounded half to even; 309
  // integer digits and 20 decimals at most.
  char buf[400];
  // The magnitude is formatted alone so that the sign can go before the prefix: -5 in USD reads
  // -$5.00.
  auto written = std::to_chars(buf, buf + sizeof buf, std::fabs(*value), std::chars_format::fixed, decimals);
  std::string digits(buf, static_cast<std::size_t>(written.ptr - buf));
  std::size_t point = digits.find('.');
  std::string integer = digits.substr(0, point);
  std::string fraction = point == std::string::npos ? std::string() : digits.substr(point + 1);
  bool missing = given.is_null();
  // Trailing zeros go only when a plain number leaves the count open: 2.5 is written "2.500" and
  // becomes "2.5", but with decimals 2 it stays "2.50".
  if (!currency && missing) {
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  std::string out;
  if (std::signbit(*value)) out += '-';
  out += prefix;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one with six
    // left and one with three left, 1,234,567.
    if (group && i > 0 && (integer.size() - i) % 3 == 0) out += ',';
    out += integer[i];
  }
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

}  // namespace kelvo_a2ui::format
