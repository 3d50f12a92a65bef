#include "kelvo_automations/zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>

#include <date/tz.h>

// date's header-only POSIX TZ rule: it reads a footer such as
// "CET-1CEST,M3.5.0,M10.5.0/3" and answers with date's sys_info/local_info.
// Some of its functions are not inline, so only this file may include it.
// It names hh_mm_ss under both `using namespace date` and `using namespace
// std::chrono`, which C++20 makes ambiguous; an alias only date has settles it
// (what ptz.h includes comes first, out of the macro's reach).
namespace date {
template <class Duration>
using ptz_hh_mm_ss = hh_mm_ss<Duration>;
}  // namespace date
#define hh_mm_ss ptz_hh_mm_ss
#include <date/ptz.h>
#undef hh_mm_ss

#include "kelvo_base/error.hpp"

namespace kelvo_automations::zone {

struct TimeZone::Rule {
  Posix::time_zone posix;
  // Standard time all year. ptz leaves `save` uninitialised in such answers.
  bool constant;
};

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Real zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxZoneFileBytes = std::size_t{1} << 20;
// No offset from UTC comes near a day; the local-time search relies on it.
constexpr seconds kMaxOffset = hours(26);

[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error("malformed zone file: " + what); }

[[noreturn]] void not_found(std::string_view name) {
  throw kelvo_base::Error(std::string(name) + " not found in timezone database");
}

// Big-endian fields of a TZif file, checked against its end.
class TzifReader {
 public:
  explicit TzifReader(std::string_view bytes) : bytes_(bytes) {}

  std::string_view take(std::uint64_t n) {
    if (n > bytes_.size() - at_) malformed("truncated");
    std::string_view out = bytes_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint32_t u32() {
    std::string_view b = take(4);
    std::uint32_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return v;
  }
  std::int64_t i64() {
    std::string_view b = take(8);
    std::uint64_t v = 0;
    for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return static_cast<std::int64_t>(v);
  }
  std::int64_t time(bool wide) { return wide ? i64() : static_cast<std::int32_t>(u32()); }
  std::string_view rest() const { return bytes_.substr(at_); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct TzifHeader {
  char version;
  std::uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

TzifHeader read_header(TzifReader& in) {
  if (in.take(4) != "TZif") malformed("no TZif magic");
  TzifHeader h{};
  h.version = static_cast<char>(in.u8());
  in.take(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  return h;
}

std::uint64_t block_bytes(const TzifHeader& h, bool wide) {
  const std::uint64_t time_size = wide ? 8 : 4;
  return std::uint64_t{h.timecnt} * (time_size + 1) + std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string read_zone_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[8192];
    while (bytes.size() <= kMaxZoneFileBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) bytes.clear();
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kMaxZoneFileBytes) bytes.clear();
  }
  ::close(fd);
  return bytes;
}

}  // namespace

TimeZone TimeZone::parse(std::string name, std::string_view bytes) {
  TzifReader in(bytes);
  TzifHeader h = read_header(in);
  const bool wide = h.version != '\0';
  if (wide) {
    // Version 2 and later repeat the data with 64-bit times; skip the 32-bit copy.
    in.take(block_bytes(h, false));
    h = read_header(in);
  }
  if (h.typecnt == 0 || h.charcnt == 0) malformed("no local time types");
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    malformed("indicator counts do not match the type count");
  }
  if (block_bytes(h, wide) > in.rest().size()) malformed("truncated");

  std::vector<std::int64_t> times(h.timecnt);
  for (std::int64_t& t : times) t = in.time(wide);
  std::vector<std::size_t> indices(h.timecnt);
  for (std::size_t& i : indices) {
    i = in.u8();
    if (i >= h.typecnt) malformed("transition to a type that does not exist");
  }
  struct RawType {
    std::int32_t offset;
    bool dst;
    std::uint8_t abbrev;
  };
  std::vector<RawType> raw(h.typecnt);
  for (RawType& t : raw) {
    t.offset = static_cast<std::int32_t>(in.u32());
    const std::uint8_t dst = in.u8();
    t.abbrev = in.u8();
    if (dst > 1) malformed("bad daylight flag");
    t.dst = dst == 1;
    if (seconds(t.offset) > kMaxOffset || seconds(t.offset) < -kMaxOffset) malformed("offset out of range");
    if (t.abbrev >= h.charcnt) malformed("abbreviation out of range");
  }
  const std::string_view chars = in.take(h.charcnt);
  // Leap-second records and the standard/UT indicators do not change the
  // answers for the system's (non-"right/") zones.
  in.take(std::uint64_t{h.leapcnt} * (wide ? 12 : 8) + h.isstdcnt + h.isutcnt);

  TimeZone zone;
  zone.name_ = std::move(name);
  for (const RawType& t : raw) {
    const std::size_t end = chars.find('\0', t.abbrev);
    if (end == std::string_view::npos) malformed("unterminated abbreviation");
    zone.types_.push_back({seconds(t.offset), t.dst, std::string(chars.substr(t.abbrev, end - t.abbrev))});
  }

  // Before the first transition the first type holds.
  zone.periods_.push_back({kBeginningOfTime, 0});
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (i > 0 && times[i] <= times[i - 1]) malformed("transitions out of order");
    const date::sys_seconds at{seconds(times[i])};
    if (at <= kBeginningOfTime) {
      zone.periods_.front().type = indices[i];
    } else if (at < kEndOfTime) {
      zone.periods_.push_back({at, indices[i]});
    }
  }
  // A transition that changes nothing is no boundary.
  auto same = [&](const Period& a, const Period& b) {
    const Type& x = zone.types_[a.type];
    const Type& y = zone.types_[b.type];
    return x.offset == y.offset && x.dst == y.dst && x.abbrev == y.abbrev;
  };
  zone.periods_.erase(std::unique(zone.periods_.begin(), zone.periods_.end(), same), zone.periods_.end());

  if (wide && !in.rest().empty()) {
    const std::string_view rest = in.rest();
    const std::size_t close = rest.find('\n', 1);
    if (rest[0] != '\n' || close == std::string_view::npos) malformed("bad footer");
    const std::string_view footer = rest.substr(1, close - 1);
    if (!footer.empty() && printable_ascii(footer)) {
      // A rule we cannot read leaves the last period in force, as if the
      // file had no footer.
      try {
        auto rule = std::make_shared<Rule>(Rule{Posix::time_zone(footer), footer.find(',') == std::string_view::npos});
        const date::sys_seconds probe{date::sys_days{date::year{2100} / date::January / 1}};
        bool sane = true;
        for (auto at : {probe, probe + date::days(182)}) {
          const seconds offset = rule->posix.get_info(at).offset;
          if (offset > kMaxOffset || offset < -kMaxOffset) sane = false;
        }
        if (sane) zone.rule_ = std::move(rule);
      } catch (const std::exception&) {
        // a rule that cannot be read leaves the zone on its listed transitions
      }
    }
  }
  return zone;
}

SysInfo TimeZone::from_period(std::size_t index) const {
  const Period& p = periods_[index];
  const Type& t = types_[p.type];
  SysInfo out;
  out.begin = p.begin;
  out.end = index + 1 < periods_.size() ? periods_[index + 1].begin : kEndOfTime;
  out.offset = t.offset;
  out.save = t.dst ? minutes(1) : minutes(0);
  out.abbrev = t.abbrev;
  return out;
}

SysInfo TimeZone::get_info(date::sys_seconds instant) const {
  const date::sys_seconds last_begin = periods_.back().begin;
  if (rule_ && instant >= last_begin) {
    date::sys_info r = rule_->posix.get_info(instant);
    SysInfo out;
    out.begin = std::max(r.begin, last_begin);
    out.end = r.end;
    out.offset = r.offset;
    out.save = rule_->constant ? minutes(0) : r.save;
    out.abbrev = std::move(r.abbrev);
    return out;
  }
  auto after = std::upper_bound(periods_.begin(), periods_.end(), instant,
                                [](date::sys_seconds t, const Period& p) { return t < p.begin; });
  const std::size_t index = after == periods_.begin() ? 0 : static_cast<std::size_t>(after - periods_.begin()) - 1;
  return from_period(index);
}

LocalInfo TimeZone::get_info(date::local_seconds wall) const {
  // Every stretch that could hold this wall-clock time lies within a day's
  // offset of it, read as UTC.
  const date::sys_seconds w{wall.time_since_epoch()};
  std::vector<SysInfo> spans;
  SysInfo span = get_info(w - kMaxOffset);
  while (true) {
    const date::sys_seconds end = span.end;
    spans.push_back(std::move(span));
    if (end > w + kMaxOffset || end >= kEndOfTime) break;
    span = get_info(end);
    if (span.end <= end) break;  // no progress: only a broken rule could do this
  }
  LocalInfo out;
  std::vector<std::size_t> holding;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const date::sys_seconds at = w - spans[i].offset;
    if (spans[i].begin <= at && at < spans[i].end) holding.push_back(i);
  }
  if (holding.size() == 1) {
    out.first = spans[holding[0]];
  } else if (holding.size() >= 2) {
    out.result = LocalInfo::ambiguous;
    out.first = spans[holding[0]];
    out.second = spans[holding[1]];
  } else {
    // Skipped: the gap lies between the last stretch whose wall clock ended
    // before this time and the one after it.
    std::size_t before = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].end <= w - spans[i].offset) before = i;
    }
    out.result = LocalInfo::nonexistent;
    out.first = spans[before];
    if (before + 1 < spans.size()) out.second = spans[before + 1];
  }
  return out;
}

date::local_seconds TimeZone::to_local(date::sys_seconds instant) const {
  return date::local_seconds{(instant + get_info(instant).offset).time_since_epoch()};
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view segment = name.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

TimeZone load(std::string_view name, const std::string& root) {
  if (!is_valid_name(name)) not_found(name);
  const std::string bytes = read_zone_file(root + "/" + std::string(name));
  if (bytes.empty()) not_found(name);
  try {
    return TimeZone::parse(std::string(name), bytes);
  } catch (const std::exception&) {
    not_found(name);
  }
}

std::string zone_folder() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/usr/share/zoneinfo");
}

const TimeZone& locate(std::string_view name) {
  // Zones stay for the process's life, as references to them are handed out.
  static std::mutex mutex;
  static auto* cache = new std::map<std::string, std::unique_ptr<const TimeZone>, std::less<>>();
  const std::string root = zone_folder();
  std::string key = root;
  key.push_back('\0');
  key.append(name);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache->find(key); it != cache->end()) return *it->second;
  }
  auto zone = std::make_unique<const TimeZone>(load(name, root));
  std::lock_guard lock(mutex);
  return *cache->try_emplace(std::move(key), std::move(zone)).first->second;
}

}  // namespace kelvo_automations::zone
