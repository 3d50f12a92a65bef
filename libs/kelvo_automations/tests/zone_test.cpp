/*
 * Loads compiled zone files and compares the answers with date-tz and localtime_r, first for a
 * dozen chosen zones and then for each zone date-tz lists. The check_ helpers take one instant or
 * wall-clock time and choose the reference that still applies there; the tests supply the sample
 * times. Cases that system files do not offer come from tzif, which builds file bytes in memory,
 * and TempDir, which puts them on disk for load. The C library takes its zone from the
 * process-wide TZ variable, so a ScopedEnv naming the same zone must be alive while instants are
 * checked.
 */
#include "kelvo_automations/zone.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

// date-tz, reading the same files, is the reference for everything up to
// a file's last transition; after it date-tz keeps the last offset for ever
// (it ignores the footer), so there the C library is.
#include <date/tz.h>

#include "kelvo_automations/schedule.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_automations::zone {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
namespace fs = std::filesystem;

const std::string kSystemZones = "/usr/share/zoneinfo";

std::string show(date::sys_seconds t) { return date::format("%F %T", t); }
// The file-format test compares this text whole, so a change to the layout, such as the " dst"
// suffix, changes its expected strings too.
std::string show(const SysInfo& i) {
  return "[" + show(i.begin) + ", " + show(i.end) + ") " + std::to_string(i.offset.count()) + " " + i.abbrev +
         (i.save != minutes(0) ? " dst" : "");
}

void expect_same(const SysInfo& ours, const date::sys_info& ref, const std::string& where) {
  EXPECT_EQ(ours.begin, ref.begin) << where << ": " << show(ours);
  EXPECT_EQ(ours.end, ref.end) << where << ": " << show(ours);
  EXPECT_EQ(ours.offset, ref.offset) << where << ": " << show(ours);
  EXPECT_EQ(ours.abbrev, ref.abbrev) << where;
  // A listed daylight period carries a save of one minute whatever the true amount, so only zero
  // against nonzero can be compared.
  EXPECT_EQ(ours.save != minutes(0), ref.save != minutes(0)) << where;
}

// Sets TZ (and so the C library's zone) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copies the old value, since the setenv below may invalidate the pointer getenv returned. An
    // empty optional records that the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  // Puts back the old value or the unset state, then calls tzset so that the C library drops the
  // zone it had read for this scope.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  // A copy would restore the variable a second time, possibly in the middle of another scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Checks one instant against date-tz, or past date-tz's last period against
// the C library (whose TZ must name the zone).
void check_instant(const TimeZone& ours, const date::time_zone& ref, date::sys_seconds t) {
  const std::string where = ours.name() + " at " + show(t);
  const SysInfo info = ours.get_info(t);
  const date::sys_info ref_info = ref.get_info(t);
  // A failed ASSERT leaves only this helper, not the calling test, whose loop goes on to the next
  // sample.
  ASSERT_TRUE(info.begin <= t && t < info.end) << where << ": " << show(info);
  EXPECT_EQ(ours.to_local(t), date::local_seconds{(t + info.offset).time_since_epoch()}) << where;
  // An end before kEndOfTime means date-tz is still among the listed transitions. If our period is
  // endless too, no rule divides the time that follows and the two can still be compared field by
  // field.
  if (ref_info.end != kEndOfTime || info.end == kEndOfTime) {
    expect_same(info, ref_info, where);
    return;
  }
  // The footer rule cuts date-tz's one endless period into many, so ours may begin later than the
  // reference's but not earlier.
  EXPECT_GE(info.begin, ref_info.begin) << where;
  const std::time_t c = t.time_since_epoch().count();
  std::tm tm{};
  ASSERT_NE(::localtime_r(&c, &tm), nullptr) << where;
  EXPECT_EQ(info.offset.count(), tm.tm_gmtoff) << where << ": " << show(info);
  EXPECT_EQ(info.save != minutes(0), tm.tm_isdst > 0) << where;
  EXPECT_EQ(info.abbrev, tm.tm_zone) << where;
}

// Checks one wall-clock time against date-tz, or past date-tz's last
// period against the zone's own instant answers.
void check_wall(const TimeZone& ours, const date::time_zone& ref, date::local_seconds wall) {
  const std::string where = ours.name() + " at local " + date::format("%F %T", wall);
  const LocalInfo info = ours.get_info(wall);
  const date::local_info ref_info = ref.get_info(wall);
  // The second period is filled in only for skipped or repeated times, so its end counts only
  // then. Either period being date-tz's endless last one means the reference may have missed later
  // changes.
  const bool frozen = ref_info.first.end == kEndOfTime || (ref_info.result != date::local_info::unique &&
                                                           ref_info.second.end == kEndOfTime);
  if (!frozen || info.first.end == kEndOfTime) {
    // The two enums are distinct types, so they are compared as numbers; this relies on both
    // listing unique, nonexistent and ambiguous in the same order.
    EXPECT_EQ(static_cast<int>(info.result), static_cast<int>(ref_info.result)) << where;
    expect_same(info.first, ref_info.first, where + " (first)");
    if (ref_info.result != date::local_info::unique) expect_same(info.second, ref_info.second, where + " (second)");
    return;
  }
  // The wall reading is taken as if it were UTC, so that subtracting a period's offset gives the
  // instant that period would assign to it.
  const date::sys_seconds w{wall.time_since_epoch()};
  // True when the instant obtained with the period's own offset falls inside that period. Noon on
  // 1 July 2050 in Berlin gives 10:00 UTC with two hours, which lies within the summer period.
  auto holds = [&](const SysInfo& i) { return i.begin <= w - i.offset && w - i.offset < i.end; };
  // Asks the instant lookup again at the period's start, so the wall-clock answer must name a
  // whole period that lookup also reports, not a fragment of one.
  auto is_period = [&](const SysInfo& i) {
    const SysInfo again = ours.get_info(i.begin);
    return again.begin == i.begin && again.end == i.end && again.offset == i.offset;
  };
  EXPECT_TRUE(is_period(info.first)) << where << ": " << show(info.first);
  switch (info.result) {
    case LocalInfo::unique:
      EXPECT_TRUE(holds(info.first)) << where << ": " << show(info.first);
      EXPECT_EQ(ours.get_info(w - info.first.offset).begin, info.first.begin) << where;
      break;
    case LocalInfo::ambiguous:
      EXPECT_TRUE(holds(info.first) && holds(info.second)) << where;
      EXPECT_EQ(info.first.end, info.second.begin) << where;
      break;
    case LocalInfo::nonexistent:
      EXPECT_FALSE(holds(info.first) || holds(info.second)) << where;
      EXPECT_EQ(info.first.end, info.second.begin) << where;
      // The wall time must lie in the gap itself. In Berlin on 2050-03-27 the first period ends at
      // 01:00 UTC, or 02:00 local, and the second starts at 03:00 local, so 02:30 qualifies.
      EXPECT_TRUE(info.first.end + info.first.offset <= w && w < info.second.begin + info.second.offset) << where;
      break;
  }
  if (info.result != LocalInfo::unique) {
    EXPECT_TRUE(is_period(info.second)) << where;
  }
}

date::sys_seconds utc(date::year y, unsigned month = 1, unsigned day = 1) {
  return date::sys_seconds{date::sys_days{y / date::month{month} / date::day{day}}};
}

TEST(TimeZone, AgreesWithReferenceAcrossTwoCenturies) {
  const char* zones[] = {"Europe/Berlin",      "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                         "Pacific/Chatham",    "America/Sao_Paulo", "UTC",                "Etc/GMT+5",
                         "Africa/Casablanca", "America/St_Johns", "Asia/Tehran",         "Pacific/Apia"};
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    const TimeZone ours = load(name, kSystemZones);
    const date::time_zone& ref = *date::locate_zone(name);
    const ScopedEnv tz("TZ", std::string(":") + kSystemZones + "/" + name);
    // Coarse: every 11 days and 5 hours, 1900 to 2100.
    for (date::sys_seconds t = utc(date::year{1900}); t < utc(date::year{2100}); t += date::days(11) + hours(5)) {
      // The five odd hours shift each sample's time of day, so successive samples pass through all
      // 24 hours instead of staying at midnight.
      check_instant(ours, ref, t);
      check_wall(ours, ref, date::local_seconds{t.time_since_epoch()});
    }
    // Fine: around each change of a few years, instants hourly and wall
    // times every quarter hour (Chatham changes at :45, Lord Howe by 30 min).
    for (int y : {1916, 1947, 1976, 1996, 2011, 2026, 2037, 2045, 2099}) {
      const date::sys_seconds year_end = utc(date::year{y + 1});
      // The end of one period is the next change, so this steps from change to change. A zone with
      // no more changes returns kEndOfTime, which is past year_end and stops the loop.
      for (date::sys_seconds t = ours.get_info(utc(date::year{y})).end; t < year_end; t = ours.get_info(t).end) {
        for (date::sys_seconds s = t - hours(36); s <= t + hours(36); s += hours(1)) check_instant(ours, ref, s);
        // The wall clock just after the change. For Apia's jump over 30 December 2011 this is
        // midnight on the 31st, and 36 hours back reaches noon on the 29th, so the whole skipped
        // day is covered.
        const date::local_seconds around{(t + ours.get_info(t).offset).time_since_epoch()};
        for (auto w = around - hours(36); w <= around + hours(36); w += minutes(15)) check_wall(ours, ref, w);
      }
    }
  }
}

TEST(TimeZone, FollowsTheFooterRuleAfterTheLastTransition) {
  // The system files list changes up to 2037; the footer carries them on.
  const TimeZone berlin = load("Europe/Berlin", kSystemZones);
  const SysInfo summer = berlin.get_info(utc(date::year{2050}, 7, 1));
  EXPECT_EQ(summer.offset, hours(2));
  EXPECT_EQ(summer.abbrev, "CEST");
  // Both changes fall at 01:00 UTC: in March the clock leaves 02:00 at an offset of one hour, in
  // October it leaves 03:00 at two hours.
  EXPECT_EQ(show(summer.begin), "2050-03-27 01:00:00");
  EXPECT_EQ(show(summer.end), "2050-10-30 01:00:00");
  const auto skipped = date::local_days{date::year{2050} / date::March / 27} + hours(2) + minutes(30);
  EXPECT_EQ(berlin.get_info(skipped).result, LocalInfo::nonexistent);
  // 02:30 happens twice on this day: at 00:30 UTC with the summer offset and at 01:30 UTC with the
  // winter one, hence the order of the offsets below.
  const auto repeated = date::local_days{date::year{2050} / date::October / 30} + hours(2) + minutes(30);
  const LocalInfo twice = berlin.get_info(repeated);
  ASSERT_EQ(twice.result, LocalInfo::ambiguous);
  EXPECT_EQ(twice.first.offset, hours(2));
  EXPECT_EQ(twice.second.offset, hours(1));

  // Southern hemisphere, half-hour daylight saving.
  const TimeZone lord_howe = load("Australia/Lord_Howe", kSystemZones);
  // January is summer here, so the larger offset belongs to January and the daylight period runs
  // across the new year.
  EXPECT_EQ(lord_howe.get_info(utc(date::year{2060}, 1, 1)).offset, hours(11));
  EXPECT_EQ(lord_howe.get_info(utc(date::year{2060}, 7, 1)).offset, hours(10) + minutes(30));
}

// Every zone the system has, coarsely, 1900 to 2100. A footer rule that
// date's POSIX reader refuses (America/Nuuk's "M3.5.0/-1") leaves the last
// listed period in force, as date-tz does, and so compares with date-tz.
TEST(TimeZone, ReadsEverySystemZoneAsTheReferencesDo) {
  for (const date::time_zone& ref : date::get_tzdb().zones) {
    const std::string name(ref.name());
    SCOPED_TRACE(name);
    const TimeZone ours = load(name, kSystemZones);
    const ScopedEnv tz("TZ", ":" + kSystemZones + "/" + name);
    for (date::sys_seconds t = utc(date::year{1900}); t < utc(date::year{2100}); t += date::days(97) + hours(7)) {
      check_instant(ours, ref, t);
      // Stops at the first failing sample; otherwise one bad zone could report about 750 times,
      // and the zones after it would add theirs.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A version 2 zone file: one local time type per entry, transitions into
// them, and the footer rule.
struct FakeType {
  std::int32_t offset;
  bool dst;
  std::string abbrev;
};

// Writes the most significant byte first, as the format requires: 3600 becomes 00 00 0e 10.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
// Goes through unsigned so that a negative time is written as its two's-complement bits, high half
// first.
void put64(std::string& out, std::int64_t v) {
  put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

std::string tzif(const std::vector<std::pair<std::int64_t, std::uint8_t>>& transitions,
                 const std::vector<FakeType>& types, std::string_view footer) {
  std::string chars;
  // Where each abbreviation starts in the shared character block, terminators included: 0 and 4
  // for "AAA" and "BBB". It is stored in one byte per type, so the block must stay short.
  std::vector<std::size_t> abbrev_at;
  for (const FakeType& t : types) {
    abbrev_at.push_back(chars.size());
    chars += t.abbrev;
    chars.push_back('\0');
  }
  auto header = [&](std::string& out, std::uint32_t times, std::uint32_t typecnt, std::uint32_t charcnt) {
    out += "TZif2";
    out.append(15, '\0');
    // The order must match read_header: UT and standard indicators, leap seconds, transitions,
    // types, characters. With the 5 bytes of magic and version and 15 reserved bytes, a header is
    // 44 bytes.
    for (std::uint32_t count : {0u, 0u, 0u, times, typecnt, charcnt}) put32(out, count);
  };
  std::string out;
  // The parser skips this block by the length its counts give. With all counts zero that length is
  // zero, so the second header must follow at once.
  header(out, 0, 0, 0);  // an empty 32-bit block
  header(out, static_cast<std::uint32_t>(transitions.size()), static_cast<std::uint32_t>(types.size()),
         static_cast<std::uint32_t>(chars.size()));
  // All times come before all type indices, so the pairs are walked twice.
  for (const auto& [at, type] : transitions) put64(out, at);
  for (const auto& [at, type] : transitions) out.push_back(static_cast<char>(type));
  for (std::size_t i = 0; i < types.size(); ++i) {
    put32(out, static_cast<std::uint32_t>(types[i].offset));
    out.push_back(types[i].dst ? '\1' : '\0');
    out.push_back(static_cast<char>(abbrev_at[i]));
  }
  out += chars;
  // The footer stands between two newlines. An empty one still writes both, which the parser
  // accepts as no rule.
  out += "\n" + std::string(footer) + "\n";
  return out;
}

const std::vector<FakeType> kTwoTypes = {{3600, false, "AAA"}, {7200, true, "BBB"}};

TEST(TimeZone, ReadsTheFileFormat) {
  {
    // Before the first transition the first type holds; a footer rule that
    // cannot be read leaves the last type in force.
    const TimeZone z =
        TimeZone::parse("Test/Zone", tzif({{1000, 1}, {2000, 0}}, kTwoTypes, "AAA-1BBB,M3.5.0/-1,M10.5.0"));
    EXPECT_EQ(show(z.get_info(date::sys_seconds{seconds(999)})),
              "[-32767-01-01 00:00:00, 1970-01-01 00:16:40) 3600 AAA");
    EXPECT_EQ(show(z.get_info(date::sys_seconds{seconds(1500)})),
              "[1970-01-01 00:16:40, 1970-01-01 00:33:20) 7200 BBB dst");
    EXPECT_EQ(show(z.get_info(utc(date::year{2050}, 7, 1))), "[1970-01-01 00:33:20, 32767-12-31 00:00:00) 3600 AAA");
  }
  {
    // No transitions: the footer rules all time.
    const TimeZone z = TimeZone::parse("Test/Rule", tzif({}, {{0, false, "UTC"}}, "EST5EDT,M3.2.0,M11.1.0"));
    // EST5EDT counts hours west of UTC, so standard time is -5 and daylight time -4. The file's
    // own UTC type does not show, because the rule takes over from the start of the single period.
    EXPECT_EQ(z.get_info(utc(date::year{1950}, 7, 1)).offset, hours(-4));
    EXPECT_EQ(z.get_info(utc(date::year{1950}, 12, 1)).offset, hours(-5));
  }
  {
    // A transition that changes nothing is no boundary.
    const TimeZone z = TimeZone::parse("Test/Same", tzif({{1000, 1}, {2000, 1}, {3000, 0}}, kTwoTypes, ""));
    // 2500 lies after the dropped transition at 2000, yet the period still starts at 1000
    // (00:16:40) and runs to 3000 (00:50:00).
    EXPECT_EQ(show(z.get_info(date::sys_seconds{seconds(2500)})),
              "[1970-01-01 00:16:40, 1970-01-01 00:50:00) 7200 BBB dst");
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "kelvo-zone-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as an exception escaping a
    // destructor would end the process.
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  void write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((path / name).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before a
    // later load reads them.
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
};

std::string load_error(std::string_view name, const std::string& root) {
  try {
    load(name, root);
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(TimeZone, NamesCannotLeaveTheZoneFolder) {
  TempDir dir;
  const std::string valid = tzif({}, {{0, false, "UTC"}}, "UTC0");
  dir.write("zones/Good/Zone", valid);
  // A readable zone file just outside the root: "../outside" would load if the name were not
  // refused, so its error cannot come from a missing file.
  dir.write("outside", valid);
  const std::string root = (dir.path / "zones").string();
  EXPECT_EQ(load("Good/Zone", root).get_info(utc(date::year{2000})).abbrev, "UTC");
  // Most of these fail the name check. "Good" and "Mars/Base" pass it and fail on reading, one
  // being a folder and the other absent. The name with a NUL needs its explicit length of 11, or
  // it would shrink to the valid "Good/Zone".
  const std::string bad[] = {"",
                             "/etc/localtime",
                             (dir.path / "outside").string(),
                             "../outside",
                             "Good/../../outside",
                             "./Good/Zone",
                             "Good/./Zone",
                             "Good//Zone",
                             "Good/Zone/",
                             "Good\\Zone",
                             std::string("Good/Zone\0x", 11),
                             "Good/Zone\n",
                             "Good",
                             "Mars/Base",
                             std::string(300, 'a')};
  for (const std::string& name : bad) {
    // what() is a C string: a name with a NUL shows up to it.
    EXPECT_EQ(load_error(name, root), (name + " not found in timezone database").c_str()) << name;
  }
  for (const char* name : {"Etc/GMT+5", "America/Argentina/Buenos_Aires", "UTC", "America/Port-au-Prince"}) {
    EXPECT_TRUE(is_valid_name(name)) << name;
  }
}

TEST(TimeZone, MalformedFilesAreUnknownZones) {
  TempDir dir;
  std::ifstream in(kSystemZones + "/Europe/Berlin", std::ios::binary);
  std::stringstream berlin_bytes;
  berlin_bytes << in.rdbuf();
  const std::string berlin = berlin_bytes.str();
  // Stops here if the system file could not be read, since the damaged copies below are cut from
  // these bytes and index into them.
  ASSERT_GT(berlin.size(), 100u);

  std::string bad_magic = berlin;
  bad_magic[0] = 'X';
  std::string bad_index = tzif({{1000, 1}}, kTwoTypes, "AAA-1");
  // Counted back from the end: 7 bytes of footer with its newlines, 8 of abbreviations, two 6-byte
  // types, then the single index. Changing the footer or kTwoTypes moves it. Index 7 is out of
  // range for two types.
  bad_index[bad_index.size() - 7 - 8 - 12 - 1] = '\x07';  // the transition's type index
  // Each entry is damaged in its own way. An empty file is refused before parsing, 30 bytes end
  // inside the first header, and 200000 seconds exceeds the 26-hour (93600-second) offset limit.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Empty", ""},
      {"Header", berlin.substr(0, 30)},
      {"HalfFile", berlin.substr(0, berlin.size() / 2)},
      {"NoFooterEnd", berlin.substr(0, berlin.size() - 1)},
      {"Magic", bad_magic},
      {"Text", "Europe/Berlin\n"},
      {"TypeIndex", bad_index},
      {"OutOfOrder", tzif({{2000, 1}, {1000, 0}}, kTwoTypes, "AAA-1")},
      {"NoTypes", tzif({}, {}, "")},
      {"HugeOffset", tzif({}, {{200000, false, "BIG"}}, "")},
  };
  for (const auto& c : cases) dir.write(std::string("Bad/") + c.name, c.bytes);
  dir.write("Good/Berlin", berlin);
  const std::string root = dir.path.string();
  // The undamaged bytes load from the same root, so the failures below come from the damage and
  // not from the folder.
  EXPECT_EQ(load("Good/Berlin", root).get_info(utc(date::year{2026}, 7, 1)).abbrev, "CEST");
  for (const auto& c : cases) {
    const std::string name = std::string("Bad/") + c.name;
    EXPECT_EQ(load_error(name, root), name + " not found in timezone database");
  }

  // The scheduler reads zones from $TZDIR and reports a bad one as before.
  const ScopedEnv tzdir("TZDIR", root);
  // Equal addresses show that the second call returned the cached zone instead of reading the file
  // again.
  EXPECT_EQ(&locate("Good/Berlin"), &locate("Good/Berlin"));
  const auto at = kelvo_base::parse_rfc3339("2026-07-01T00:00:00Z");
  // Nine o'clock in Berlin in July is two hours ahead of UTC, hence 07:00Z.
  EXPECT_EQ(kelvo_base::format_rfc3339(*schedule::next_after(kelvo_api::automations::Cron{"0 0 9 * * *", "Good/Berlin"},
                                                             at, false)),
            "2026-07-01T07:00:00Z");
  try {
    schedule::next_after(kelvo_api::automations::Cron{"0 0 9 * * *", "Bad/Magic"}, at, false);
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(e.format_chain(), "invalid cron timezone `Bad/Magic`: Bad/Magic not found in timezone database");
  }
}

}  // namespace
}  // namespace kelvo_automations::zone
