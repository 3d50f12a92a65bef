#include "kelvo_http_kit/request_options.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include "kelvo_base/text.hpp"

namespace kelvo_http_kit {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// application/x-www-form-urlencoded, as query strings of HTML forms.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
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
          std::size_t hash = url.find('#');
          std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
          if (hash != std::string::npos) url.resize(hash);
          char sep = url.find('?') == std::string::npos ? '?' : (url.back() == '?' || url.back() == '&' ? '\0' : '&');
          if (sep != '\0') url += sep;
          url += pair;
          url += fragment;
        }
      },
      value);
}

std::string_view HttpAuth::secret() const noexcept {
  if (const auto* b = std::get_if<Bearer>(&value)) return b->token;
  if (const auto* h = std::get_if<Header>(&value)) return h->value;
  if (const auto* q = std::get_if<Query>(&value)) return q->value;
  return {};
}

std::vector<std::string> HttpRequestOptions::collect_secrets() const {
  std::vector<std::string> out;
  out.reserve(secrets.size() + 1);
  if (auto s = auth.secret(); !s.empty()) out.emplace_back(s);
  for (const auto& s : secrets) out.push_back(s);
  return out;
}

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
  auto wall = std::chrono::system_clock::now();
  auto mono = std::chrono::steady_clock::now();
  return parse_at(text, wall, mono);
}

namespace {

bool all_digits(std::string_view s) {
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
  auto v = parse_u64(s, false);
  if (!v) return std::nullopt;
  if (negative) {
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
  auto limit = std::chrono::steady_clock::time_point::max() - start;
  auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (max_secs < 0 || seconds > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
  return start + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::optional<std::uint64_t> checked_mul_add(std::uint64_t acc, std::uint64_t a, std::uint64_t b) {
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return std::nullopt;
  std::uint64_t p = a * b;
  if (acc > std::numeric_limits<std::uint64_t>::max() - p) return std::nullopt;
  return acc + p;
}

}  // namespace

std::optional<RetryAfter> RetryAfter::parse_at(std::string_view text, std::chrono::system_clock::time_point wall,
                                               std::chrono::steady_clock::time_point monotonic) {
  std::string_view rest = kelvo_base::trim(text);
  if (rest.empty()) return std::nullopt;
  std::uint64_t delay_secs = 0;
  if (all_digits(rest)) {
    auto v = parse_u64(rest, false);
    if (!v) return std::nullopt;
    delay_secs = *v;
  } else {
    auto comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view date = kelvo_base::trim(rest.substr(comma + 1));
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < date.size()) {
      while (i < date.size() && is_split_space(date[i])) ++i;
      std::size_t start = i;
      while (i < date.size() && !is_split_space(date[i])) ++i;
      if (i > start) tokens.push_back(date.substr(start, i - start));
    }
    if (tokens.size() != 5) return std::nullopt;
    auto day = parse_u64(tokens[0], true);
    if (!day || *day > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::uint32_t month = 0;
    for (std::uint32_t m = 0; m < 12; ++m) {
      if (tokens[1] == kMonths[m]) month = m + 1;
    }
    if (month == 0) return std::nullopt;
    auto year = parse_i64(tokens[2]);
    if (!year) return std::nullopt;
    auto parts = kelvo_base::split(tokens[3], ":");
    if (parts.size() != 3) return std::nullopt;
    auto hh = parse_u64(parts[0], true);
    auto mm = parse_u64(parts[1], true);
    auto ss = parse_u64(parts[2], true);
    if (!hh || !mm || !ss) return std::nullopt;
    if (!kelvo_base::equals_ignore_ascii_case(tokens[4], "GMT")) return std::nullopt;
    if (*hh > 23 || *mm > 59 || *ss > 60 || *day < 1 || *day > 31 || *year < 1970) return std::nullopt;
    auto days = days_from_civil(*year, month, static_cast<std::uint32_t>(*day));
    if (!days) return std::nullopt;
    auto secs = checked_mul_add(0, static_cast<std::uint64_t>(*days), 86400);
    if (secs) secs = checked_mul_add(*secs, *hh, 3600);
    if (secs) secs = checked_mul_add(*secs, *mm, 60);
    if (secs) secs = checked_mul_add(*secs, *ss, 1);
    if (!secs) return std::nullopt;
    // The moment must be representable on the wall clock.
    using SysDur = std::chrono::system_clock::duration;
    auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(SysDur::max()).count();
    if (*secs > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
    auto moment = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<SysDur>(std::chrono::seconds(static_cast<std::int64_t>(*secs))));
    if (moment > wall) {
      // Whole seconds, rounded up, so that the wait never ends early.
      auto diff = moment - wall;
      auto whole = std::chrono::ceil<std::chrono::seconds>(diff);
      delay_secs = static_cast<std::uint64_t>(whole.count());
    }
  }
  RetryAfter out;
  out.delay = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(delay_secs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  out.retry_at = add_delay(monotonic, delay_secs);
  return out;
}

std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  if (month < 1 || month > 12) return std::nullopt;
  std::int64_t y = month <= 2 ? year - 1 : year;
  if (y < 0) return std::nullopt;
  std::uint64_t uy = static_cast<std::uint64_t>(y);
  std::uint64_t era = uy / 400;
  std::uint64_t yoe = uy - era * 400;
  std::uint64_t mp = month > 2 ? month - 3 : month + 9;
  std::uint64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  if (era > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 146097) return std::nullopt;
  std::int64_t days = static_cast<std::int64_t>(era * 146097 + doe) - 719468;
  if (days < 0) return std::nullopt;
  return days;
}

std::optional<std::string> extract_request_id(const HttpHeaders& headers) {
  static constexpr std::array<std::string_view, 5> kNames = {"x-request-id", "request-id", "openai-request-id",
                                                             "anthropic-request-id", "x-amzn-requestid"};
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
  if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000)) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

}  // namespace kelvo_http_kit
