// IANA time zones read from the system's compiled zone files (TZif, as zic
// writes them under /usr/share/zoneinfo). A zone answers which offset holds
// at an instant and how a wall-clock time maps back to instants; instants
// after the file's last transition follow the POSIX TZ rule in its footer.
//
// We read the files ourselves rather than through date-tz, which has no
// static archive and so would drag a second, shared C++ runtime into every
// process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

namespace kelvo_automations::zone {

// One stretch of time with a single offset from UTC: [begin, end).
struct SysInfo {
  date::sys_seconds begin;
  date::sys_seconds end;
  std::chrono::seconds offset{0};
  // Nonzero exactly while daylight-saving time is in effect. Zone files
  // only flag daylight time, so for their own transitions this is one
  // minute, not the true amount.
  std::chrono::minutes save{0};
  std::string abbrev;
};

// How a wall-clock time maps to instants: to one (unique); to none, because
// a change skipped it (nonexistent: `first` is the stretch before the gap,
// `second` the one after); or to two, because a change repeated it
// (ambiguous: `first` the earlier instant's stretch, `second` the later's).
struct LocalInfo {
  enum Result { unique, nonexistent, ambiguous };
  Result result = unique;
  SysInfo first;
  SysInfo second;
};

// The first and last days the answers span, as date-tz spells them.
inline const date::sys_seconds kBeginningOfTime{date::sys_days{date::year::min() / date::January / 1}};
inline const date::sys_seconds kEndOfTime{date::sys_days{date::year::max() / date::December / 31}};

class TimeZone {
 public:
  // The zone that TZif `bytes` describe. Throws std::runtime_error when they
  // are not a well-formed zone file.
  static TimeZone parse(std::string name, std::string_view bytes);

  const std::string& name() const { return name_; }
  SysInfo get_info(date::sys_seconds instant) const;
  LocalInfo get_info(date::local_seconds wall) const;
  date::local_seconds to_local(date::sys_seconds instant) const;

 private:
  struct Type {
    std::chrono::seconds offset;
    bool dst;
    std::string abbrev;
  };
  struct Period {
    date::sys_seconds begin;
    std::size_t type;
  };
  struct Rule;  // the footer's POSIX TZ rule

  TimeZone() = default;
  SysInfo from_period(std::size_t index) const;

  std::string name_;
  std::vector<Type> types_;
  // Ascending and never empty; the first begins at kBeginningOfTime, and no
  // two neighbours share offset, abbreviation and daylight flag.
  std::vector<Period> periods_;
  std::shared_ptr<const Rule> rule_;  // none: the last period never ends
};

// Whether `name` is a plain relative zone name ("Europe/Berlin", "UTC"):
// not empty, no leading "/", no empty, "." or ".." segments, no backslash
// and no control characters, so that it cannot lead outside the zone folder.
bool is_valid_name(std::string_view name);

// Reads zone `name` from the folder `root`. Throws kelvo_base::Error
// "<name> not found in timezone database" for a bad name or a missing,
// unreadable or malformed file.
TimeZone load(std::string_view name, const std::string& root);

// The folder zones are read from: $TZDIR when set (as the C library
// honours it), else /usr/share/zoneinfo.
std::string zone_folder();

// The zone `name` from zone_folder(), read once per folder and name and kept
// for the life of the process; safe to call from any thread. Throws as load.
const TimeZone& locate(std::string_view name);

}  // namespace kelvo_automations::zone
