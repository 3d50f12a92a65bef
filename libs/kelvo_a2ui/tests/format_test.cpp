/*
 * Checks the text that number and date produce from JSON arguments, mostly through tables of
 * cases. The helpers num and fmt turn an empty result into "none", so refused input can stand in
 * the same table as formatted output. Dates are shown in the process's local time zone, so those
 * tests run in a fixture that sets TZ to UTC and restores it afterwards. A change of TZ is
 * followed by tzset, which makes the C library read it again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "kelvo_a2ui/binding.hpp"

namespace kelvo_a2ui::format {
namespace {

using kelvo_base::parse_json;

std::string num(const char* args, bool currency = false) {
  std::optional<std::string> out = number(parse_json(args), currency);
  return out ? *out : "none";
}

TEST(FormatNumber, PlainAndCurrency) {
  struct Case {
    const char* args;
    // Selects currency style. The code then sets the default decimals, as with none for JPY and
    // three for KWD, and the prefix is a symbol or the code and a space. Case does not matter, but
    // anything other than three letters is refused.
    bool currency;
    const char* result;
  };
  // Exact halves go to the even digit: 2.5 gives 2 and 3.5 gives 4. 1.005 gives 1.00 because the
  // nearest double lies just below it. Decimals of 2.9 are cut to 2, while -1 and 21 are refused.
  // By default at most three decimals appear, so -0.0001 shrinks to 0 but keeps its sign.
  const Case cases[] = {
      {R"({"value":1234.5})", false, "1,234.5"},
      {R"({"value":2})", false, "2"},
      {R"({"value":1234567.891,"decimals":2})", false, "1,234,567.89"},
      {R"({"value":2,"decimals":2})", false, "2.00"},
      {R"({"value":1234567,"grouping":false})", false, "1234567"},
      {R"({"value":-0.0001})", false, "-0"},
      {R"({"value":" 42 "})", false, "42"},
      {R"({"value":"abc"})", false, "none"},
      {R"({"value":1,"decimals":21})", false, "none"},
      {R"({"value":1,"decimals":-1})", false, "none"},
      {R"({"value":1.555,"decimals":2.9})", false, "1.55"},
      {R"({"value":2.5,"decimals":0})", false, "2"},
      {R"({"value":3.5,"decimals":0})", false, "4"},
      {R"({"value":1.005,"decimals":2})", false, "1.00"},
      {R"({"value":123,"decimals":"x"})", false, "123.000"},
      {R"({"value":1e21})", false, "1,000,000,000,000,000,000,000"},
      {R"({"value":1234.5,"currency":"usd"})", true, "$1,234.50"},
      {R"({"value":-1234.5,"currency":"JPY"})", true, "-\u00a51,234"},
      {R"({"value":1.5,"currency":"KWD"})", true, "KWD 1.500"},
      {R"({"value":10,"currency":"chf"})", true, "CHF 10.00"},
      {R"({"value":10,"currency":"cny"})", true, "CN\u00a510.00"},
      {R"({"value":10,"currency":"US"})", true, "none"},
      {R"({"value":10,"currency":"U$D"})", true, "none"},
      {R"({"value":10})", true, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(num(c.args, c.currency), c.result) << c.args;
}

class FormatDate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was not set before must be removed, as an empty TZ is not the same as
      // none.
      unsetenv("TZ");
    }
    tzset();
  }
  // Both arguments are raw JSON, so a case can pass a number, a quoted string or null.
  static std::string fmt(const char* value, const char* pattern) {
    std::string args = std::string(R"({"value":)") + value + R"(,"format":)" + pattern + "}";
    std::optional<std::string> out = date(parse_json(args));
    return out ? *out : "none";
  }
  std::optional<std::string> saved_;
};

TEST_F(FormatDate, ValuesAndPatterns) {
  struct Case {
    const char* value;
    const char* pattern;
    const char* result;
  };
  // Integers are milliseconds since the epoch, so -1 falls in the last second of 1969. An offset
  // is converted: 07:08:09+02:00 shows as 05:08:09. Quoted pattern text is copied, '' stands for
  // one quote, and an unknown letter such as w or a % passes through.
  const Case cases[] = {
      {"0", R"("yyyy-MM-dd HH:mm")", "1970-01-01 00:00"},
      {"-1", R"("yyyy-MM-dd HH:mm:ss")", "1969-12-31 23:59:59"},
      {R"("2024-03-05")", R"("EEEE, MMMM d")", "Tuesday, March 5"},
      {R"("2024-03-05T13:07:09")", R"("h:mm a")", "1:07 PM"},
      {R"("2024-03-05T00:07")", R"("hh:mm a E MMM yy M dd H")", "12:07 AM Tue Mar 24 3 05 0"},
      {R"("2024-03-05T07:08:09+02:00")", R"("HH:mm:ss")", "05:08:09"},
      {R"("2024-03-05T07:08:09.250Z")", R"("HH:mm:ss")", "07:08:09"},
      {R"("2024-03-05T07:08:09.250")", R"("d")", "5"},
      {R"("2024-03-05")", R"("'Week' w")", "Week w"},
      {R"("2024-03-05")", R"("d 'o''clock'")", "5 o'clock"},
      {R"("2024-03-05")", R"("%Y")", "%Y"},
      {R"("2024-03-05")", R"("''d'")", "'5"},
      {R"("2024-02-30")", R"("d")", "none"},
      {R"("word")", R"("d")", "none"},
      {"1.0", R"("d")", "none"},
      {"18446744073709551615", R"("d")", "none"},
      {"9223372036854775807", R"("d")", "none"},
      {"-62135596800000", R"("yyyy-MM-dd")", "0001-01-01"},
      {"0", "null", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt(c.value, c.pattern), c.result) << c.value << " " << c.pattern;
  EXPECT_EQ(date(parse_json(R"({"value":0})")), std::nullopt);
  // 513 characters is one over the limit. x is not a pattern letter, so the accepted 512 come back
  // unchanged.
  std::string long_pattern = "\"" + std::string(513, 'x') + "\"";
  EXPECT_EQ(fmt("0", long_pattern.c_str()), "none");
  std::string max_pattern = "\"" + std::string(512, 'x') + "\"";
  EXPECT_EQ(fmt("0", max_pattern.c_str()), std::string(512, 'x'));
}

TEST_F(FormatDate, FollowsTheLocalZone) {
  // Replaces the fixture's UTC for this test; TearDown still restores the original zone.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(fmt("0", R"("HH:mm")"), "09:00");
  EXPECT_EQ(fmt(R"("2024-03-05T00:00:00Z")", R"("d HH")"), "5 09");
  // A plain date is local midnight, not shifted.
  EXPECT_EQ(fmt(R"("2024-03-05")", R"("d HH")"), "5 00");
}

}  // namespace
}  // namespace kelvo_a2ui::format
