/*
 * Puts credentials into outgoing requests, reads waiting times and request ids from response
 * headers, and supplies helpers for encoding, timeouts and messages. Retry-After text passes from
 * from_headers to parse, which samples both clocks, and on to parse_at, which accepts a number of
 * seconds or a date. A date is split into tokens, read by one of three format readers into a
 * CivilMoment, and range-checked only in to_time_point. Along that path malformed or overflowing
 * input becomes an empty optional, not an exception, so each step must test the result of the one
 * before.
 */
#include "kelvo_http_kit/request_options.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// application/x-www-form-urlencoded, as query strings of HTML forms.
std::string form_encode(std::string_view text) {
  std::string out;
  // The byte is taken as unsigned because its halves index kHex; a negative char would index
  // outside the table.
  for (unsigned char c : text) {
    // This set differs from percent_encode's: '~' is escaped and '*' kept here, and a space
    // becomes '+', so the two encoders are not interchangeable.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Adds the credential to the request in place. It does not look for an earlier one, so applying a
// Query twice puts the pair into the URL twice.
void HttpAuth::apply(HttpRequest& request) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Bearer>) {
          request.headers.add("authorization", "Bearer " + v.token, true);
        } else if constexpr (std::is_same_v<T, Header>) {
          request.headers.add(v.name, v.value, true);
        } else if constexpr (std::is_same_v<T, Query>) {
          std::string pair = form_encode(v.name) + "=" + form_encode(v.value);
          std::string& url = request.url;
          // The pair has to go in before any '#', since what follows that is the fragment and not
          // part of the query. The fragment is cut off here and put back at the end.
          std::size_t hash = url.find('#');
          std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
          if (hash != std::string::npos) url.resize(hash);
          // '\0' means no separator is needed because the URL already ends in '?' or '&'. With
          // key=k, "/v1?a=1#top" becomes "/v1?a=1&key=k#top", and "/v1?" becomes "/v1?key=k".
          char sep = url.find('?') == std::string::npos ? '?' : (url.back() == '?' || url.back() == '&' ? '\0' : '&');
          if (sep != '\0') url += sep;
          url += pair;
          url += fragment;
        }
      },
      value);
}

// Returns a view, not a copy, so it must not outlive the credential. For Header and Query only the
// value counts as secret, not the name.
std::string_view HttpAuth::secret() const noexcept {
  if (const auto* b = std::get_if<Bearer>(&value)) return b->token;
  if (const auto* h = std::get_if<Header>(&value)) return h->value;
  if (const auto* q = std::get_if<Query>(&value)) return q->value;
  return {};
}

std::vector<std::string> HttpRequestOptions::collect_secrets() const {
  std::vector<std::string> out;
  out.reserve(secrets.size() + 1);
  // An empty credential is left out; a present one comes before the listed secrets.
  if (auto s = auth.secret(); !s.empty()) out.emplace_back(s);
  for (const auto& s : secrets) out.push_back(s);
  return out;
}

// Accepts tab and printable ASCII (32 to 126), and also empty text, so callers must test for
// emptiness themselves. Bytes of 128 and above are refused.
bool is_visible_header_text(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::optional<RetryAfter> RetryAfter::from_headers(const HttpHeaders& headers) {
  auto value = headers.get("retry-after");
  if (!value || !is_visible_header_text(*value)) return std::nullopt;
  return parse(*value);
}

std::optional<RetryAfter> RetryAfter::parse(std::string_view text) {
  // The wall clock is what a date is compared with; the steady clock anchors retry_at, so later
  // changes to the system time do not move it. Both are read together so that they describe the
  // same moment.
  auto wall = std::chrono::system_clock::now();
  auto mono = std::chrono::steady_clock::now();
  return parse_at(text, wall, mono);
}

namespace {

bool all_digits(std::string_view s) {
  // Empty text is not a number. The date readers rely on this when they dereference parse_u64's
  // result straight after this check.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. The maximum ends in
    // ...615: after ...161 a final 5 still fits, while a 6 lowers the bound to ...160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone and no plus is allowed here, so "+-5" and "++5" fail.
  auto v = parse_u64(s, false);
  if (!v) return std::nullopt;
  if (negative) {
    // A negative number may reach 2^63, one more than a positive one. Negating in unsigned
    // arithmetic avoids the signed overflow that this lowest value would cause.
    if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *v);
  }
  if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

bool is_split_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<std::chrono::steady_clock::time_point> add_delay(std::chrono::steady_clock::time_point start,
                                                               std::uint64_t seconds) {
  using Dur = std::chrono::steady_clock::duration;
  // Measures the room left on the clock first, because adding a huge delay would overflow the time
  // point. A delay that does not fit gives none.
  auto limit = std::chrono::steady_clock::time_point::max() - start;
  auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (max_secs < 0 || seconds > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
  return start + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Returns acc + a * b, or none if either step would exceed 64 bits; each test comes before the
// operation it guards.
std::optional<std::uint64_t> checked_mul_add(std::uint64_t acc, std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
  std::uint64_t p = a * b;
  if (acc > std::numeric_limits<std::uint64_t>::max() - p) return std::nullopt;
  return acc + p;
}

// Runs of white space count as one separator, so the padded day in "Nov  6" still gives two
// tokens. The tokens are views into `text`, which must outlive them.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_split_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_split_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Case matters here. An unknown name gives 0, which the readers store unchecked and to_time_point
// later refuses.
std::uint32_t month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::uint32_t m = 0; m < 12; ++m) {
    if (name == kMonths[m]) return m + 1;
  }
  return 0;
}

bool is_weekday_abbreviation(std::string_view name) {
  for (std::string_view d : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (name == d) return true;
  }
  return false;
}

// A date as read, not yet checked for range. The wide fields let oversized numbers survive until
// to_time_point rejects them, rather than being cut down to plausible ones.
struct CivilMoment {
  std::int64_t year = 0;
  std::uint32_t month = 0;
  std::uint64_t day = 0;
  std::uint64_t hour = 0;
  std::uint64_t minute = 0;
  std::uint64_t second = 0;
};

// "HH:MM:SS" into the moment's time of day.
bool read_time_of_day(std::string_view text, CivilMoment& out) {
  auto parts = kelvo_base::split(text, ":");
  if (parts.size() != 3) return false;
  // A leading plus and any number of digits are accepted, so "8:5:7" passes. Ranges are not
  // checked here, and `out` is written only once all three parts have parsed.
  auto hh = parse_u64(parts[0], true);
  auto mm = parse_u64(parts[1], true);
  auto ss = parse_u64(parts[2], true);
  if (!hh || !mm || !ss) return false;
  out.hour = *hh;
  out.minute = *mm;
  out.second = *ss;
  return true;
}

std::optional<std::chrono::system_clock::time_point> to_time_point(const CivilMoment& c) {
  // Second 60 is let through for leap seconds and simply runs on: 23:59:60 equals midnight of the
  // next day. The year and day limits also make the casts below lossless.
  if (c.month == 0 || c.hour > 23 || c.minute > 59 || c.second > 60 || c.day < 1 || c.day > 31 || c.year < 1970) {
    return std::nullopt;
  }
  auto days = days_from_civil(c.year, c.month, static_cast<std::uint32_t>(c.day));
  if (!days) return std::nullopt;
  // Adds up days, hours, minutes and seconds, stopping at the first overflow. 06 Nov 1994 08:49:37
  // is day 9075: 784080000 + 28800 + 2940 + 37 = 784111777.
  auto secs = checked_mul_add(0, static_cast<std::uint64_t>(*days), 86400);
  if (secs) secs = checked_mul_add(*secs, c.hour, 3600);
  if (secs) secs = checked_mul_add(*secs, c.minute, 60);
  if (secs) secs = checked_mul_add(*secs, c.second, 1);
  if (!secs) return std::nullopt;
  // The moment must be representable on the wall clock.
  using SysDur = std::chrono::system_clock::duration;
  // The clock may tick in units much finer than a second and so hold far fewer seconds than 64
  // bits allow; without this limit the duration_cast below could overflow.
  auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(SysDur::max()).count();
  if (*secs > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<SysDur>(std::chrono::seconds(static_cast<std::int64_t>(*secs))));
}

// A two-digit year more than 50 years ahead of `wall` belongs to the century before.
std::int64_t widen_two_digit_year(std::uint64_t yy, std::chrono::system_clock::time_point wall) {
  auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(wall));
  const std::int64_t current = static_cast<int>(today.year());
  // Tries the current century first. If the current year is 2025, 94 gives 2094, which is past
  // 2075 and becomes 1994, while 30 stays 2030.
  std::int64_t year = current - current % 100 + static_cast<std::int64_t>(yy);
  if (year > current + 50) year -= 100;
  return year;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", after the weekday and comma.
std::optional<CivilMoment> read_imf_fixdate(const std::vector<std::string_view>& t) {
  // The five tokens are day, month name, year, time and zone. Any other count is refused before
  // the fixed indexes are used.
  if (t.size() != 5) return std::nullopt;
  CivilMoment c;
  auto day = parse_u64(t[0], true);
  if (!day || *day > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  c.day = *day;
  c.month = month_number(t[1]);
  auto year = parse_i64(t[2]);
  if (!year) return std::nullopt;
  c.year = *year;
  if (!read_time_of_day(t[3], c)) return std::nullopt;
  if (!kelvo_base::equals_ignore_ascii_case(t[4], "GMT")) return std::nullopt;
  return c;
}

// "Sunday, 06-Nov-94 08:49:37 GMT", after the weekday and comma.
std::optional<CivilMoment> read_rfc850_date(const std::vector<std::string_view>& t,
                                            std::chrono::system_clock::time_point wall) {
  if (t.size() != 3) return std::nullopt;
  auto parts = kelvo_base::split(t[0], "-");
  // The length and digit checks come first so that the dereference below has a value; the year's
  // digits are checked the same way.
  if (parts.size() != 3 || parts[0].size() > 2 || !all_digits(parts[0])) return std::nullopt;
  CivilMoment c;
  c.day = *parse_u64(parts[0], false);
  c.month = month_number(parts[1]);
  if (!all_digits(parts[2])) return std::nullopt;
  if (parts[2].size() == 2) {
    c.year = widen_two_digit_year(*parse_u64(parts[2], false), wall);
  } else if (parts[2].size() == 4) {
    c.year = static_cast<std::int64_t>(*parse_u64(parts[2], false));
  } else {
    return std::nullopt;
  }
  if (!read_time_of_day(t[1], c)) return std::nullopt;
  if (!kelvo_base::equals_ignore_ascii_case(t[2], "GMT")) return std::nullopt;
  return c;
}

// "Sun Nov  6 08:49:37 1994".
std::optional<CivilMoment> read_asctime_date(const std::vector<std::string_view>& t) {
  // With no comma to mark the format, the weekday name is checked here. This form carries no zone,
  // and its time is taken as GMT like the others.
  if (t.size() != 5 || !is_weekday_abbreviation(t[0])) return std::nullopt;
  CivilMoment c;
  c.month = month_number(t[1]);
  if (t[2].size() > 2 || !all_digits(t[2])) return std::nullopt;
  c.day = *parse_u64(t[2], false);
  if (!read_time_of_day(t[3], c)) return std::nullopt;
  if (t[4].size() != 4 || !all_digits(t[4])) return std::nullopt;
  c.year = static_cast<std::int64_t>(*parse_u64(t[4], false));
  return c;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text,
                                                                      std::chrono::system_clock::time_point wall) {
  std::string_view rest = kelvo_base::trim(text);
  std::optional<CivilMoment> civil;
  auto comma = rest.find(',');
  // The comma tells the formats apart: only the asctime form has none.
  if (comma == std::string_view::npos) {
    civil = read_asctime_date(split_tokens(rest));
  } else {
    // The weekday before the comma is not examined.
    auto tokens = split_tokens(rest.substr(comma + 1));
    // The hyphenated date is a single token, so that form leaves three tokens where the spaced one
    // leaves five. Other counts go to read_imf_fixdate, which refuses them.
    civil = tokens.size() == 3 ? read_rfc850_date(tokens, wall) : read_imf_fixdate(tokens);
  }
  if (!civil) return std::nullopt;
  return to_time_point(*civil);
}

std::optional<RetryAfter> RetryAfter::parse_at(std::string_view text, std::chrono::system_clock::time_point wall,
                                               std::chrono::steady_clock::time_point monotonic) {
  std::string_view rest = kelvo_base::trim(text);
  if (rest.empty()) return std::nullopt;
  std::uint64_t delay_secs = 0;
  // Only bare digits count as seconds. A signed value such as "-5" goes on to the date readers and
  // fails there.
  if (all_digits(rest)) {
    auto v = parse_u64(rest, false);
    if (!v) return std::nullopt;
    delay_secs = *v;
  } else {
    auto moment = parse_http_date(rest, wall);
    if (!moment) return std::nullopt;
    // A moment already reached leaves the delay at zero, which is a valid answer to retry at once
    // and differs from the empty result for unreadable text.
    if (*moment > wall) {
      // Whole seconds, rounded up, so that the wait never ends early.
      auto whole = std::chrono::ceil<std::chrono::seconds>(*moment - wall);
      delay_secs = static_cast<std::uint64_t>(whole.count());
    }
  }
  RetryAfter out;
  out.delay = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(delay_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  // retry_at stays empty when the steady clock cannot reach that far; the delay is still reported,
  // so callers must check retry_at separately.
  out.retry_at = add_delay(monotonic, delay_secs);
  return out;
}

// Counts days from 1970-01-01 in the Gregorian calendar, giving none for earlier dates. Years are
// taken to start in March, which puts the leap day last, so January and February belong to the
// year before. The day is not checked here; to_time_point does that before calling.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  if (month < 1 || month > 12) return std::nullopt;
  std::int64_t y = month <= 2 ? year - 1 : year;
  if (y < 0) return std::nullopt;
  std::uint64_t uy = static_cast<std::uint64_t>(y);
  std::uint64_t era = uy / 400;
  std::uint64_t yoe = uy - era * 400;
  std::uint64_t mp = month > 2 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 is the number of days before the month, counted from March: 0 for March, 31
  // for April, 61 for May.
  std::uint64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  if (era > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 146097) return std::nullopt;
  // An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era * 146097 + doe) - 719468;
  if (days < 0) return std::nullopt;
  return days;
}

std::optional<std::string> extract_request_id(const HttpHeaders& headers) {
  static constexpr std::array<std::string_view, 5> kNames = {"x-request-id", "request-id", "openai-request-id",
                                                             "anthropic-request-id", "x-amzn-requestid"};
  // The order of kNames is the order of preference. A header that is unreadable or blank is passed
  // over, so a later name can still supply the id.
  for (auto name : kNames) {
    auto value = headers.get(name);
    if (!value || !is_visible_header_text(*value)) continue;
    auto trimmed = kelvo_base::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Everything outside this set and `keep` is escaped, '%' included, so text that is already
    // encoded gets encoded again. With "/" kept, "a b/c" becomes "a%20b/c".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads whole milliseconds. Unset, empty, malformed, zero and oversized values all give
// `fallback`, so zero cannot be used to switch a timeout off.
std::chrono::milliseconds timeout_from_env(const char* variable, std::chrono::milliseconds fallback) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    v = v * 10 + d;
  }
  // The upper limit, 9223372036854 ms, keeps the value within 64 bits when it is converted to
  // nanoseconds.
  if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000)) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

std::string retry_after_refused_note(std::chrono::seconds delay) {
  // A negative delay is shown as zero, which also keeps the cast to unsigned from producing a huge
  // number.
  const std::uint64_t seconds = delay.count() > 0 ? static_cast<std::uint64_t>(delay.count()) : 0;
  // The largest unit that still reads as a whole number of something.
  const auto rounded = [seconds](std::uint64_t unit, const char* name) {
    // Adding half a unit rounds to the nearest count, halves upwards: 150 s gives (150 + 30) / 60
    // = 3 minutes.
    const std::uint64_t count = (seconds + unit / 2) / unit;
    return std::to_string(count) + " " + name + (count == 1 ? "" : "s");
  };
  std::string wait;
  // Each unit is used until two of the next are reached: 119 s stays in seconds and 120 s reads "2
  // minutes".
  if (seconds < 120) {
    wait = rounded(1, "second");
  } else if (seconds < 2 * 3600) {
    wait = rounded(60, "minute");
  } else if (seconds < 2 * 86400) {
    wait = rounded(3600, "hour");
  } else {
    wait = rounded(86400, "day");
  }
  // Starts with "; " so that it can be appended to a message. The exact seconds follow because the
  // rounded wait loses precision.
  return "; the provider asked to wait " + wait + " (Retry-After: " + std::to_string(seconds) +
         " s) before trying again";
}

}  // namespace kelvo_http_kit
