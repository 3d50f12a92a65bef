/*
 * Pins down exact results for the text helpers: white space trimming, ASCII case folding, UTF-8
 * decoding and cutting, debug quoting, base64, hex, splitting, integer parsing and saturating
 * arithmetic. Much of it is table driven: a row holds an input with its expected output or exact
 * error text, and a loop streams the input or a row name into the failure message. The UTF-8 tests
 * share one table of ill-formed inputs, so that decoding, counting and validation are held to the
 * same answer for the same bytes. Where a function has a throwing and an optional form, both are
 * run on the same rows and must agree.
 */
#include "kelvo_base/text.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kelvo_base/decimal.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/hex.hpp"

namespace kelvo_base {
namespace {

using namespace std::string_literals;

TEST(WhitespaceTest, TrimsTheWholeUnicodeWhiteSpaceSet) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                            0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Each character is encoded and put on both ends, so one row checks the classifier, the encoder
  // and both trimming directions. The plain space inside "x y" has to survive, since trimming
  // stops at the first character that is not white space.
  for (char32_t c : white) {
    EXPECT_TRUE(is_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
    const std::string padded = encode_utf8(c) + "x y" + encode_utf8(c);
    EXPECT_EQ(trim(padded), "x y") << std::hex << static_cast<std::uint32_t>(c);
  }
  // Look-alikes that are not White_Space: zero width space, BOM, U+180E, NUL.
  const char32_t not_white[] = {0x00, 0x1F, 0x200B, 0xFEFF, 0x180E, 0x2060, 0x7F, 'a'};
  // Here trim has to hand back the whole padded string. Code point 0 works as a row because
  // encode_utf8 returns a std::string, which can hold a NUL byte.
  for (char32_t c : not_white) {
    EXPECT_FALSE(is_whitespace(c)) << std::hex << static_cast<std::uint32_t>(c);
    const std::string padded = encode_utf8(c) + "x" + encode_utf8(c);
    EXPECT_EQ(trim(padded), padded);
  }
}

TEST(WhitespaceTest, TrimsOneSideAndLeavesBrokenBytes) {
  EXPECT_EQ(trim_start(" \u3000a b \n"), "a b \n");
  EXPECT_EQ(trim_end(" a b\u00a0\t"), " a b");
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(trim(""), "");
  // A lone trailing lead byte, or a continuation byte that only looks like
  // the end of U+00A0, is not white space.
  EXPECT_EQ(trim_end("a \xc2"), "a \xc2");
  // U+00A0 is encoded as C2 A0, so the last byte matches its second half. The scan steps back from
  // A0 to "a", finds that this one-byte character does not reach the end of the text, and stops.
  EXPECT_EQ(trim_end("a\xa0"), "a\xa0");
  // U+2028 takes three bytes, so the scan has to step back over two continuation bytes before it
  // can recognise the character.
  EXPECT_EQ(trim_end("\xe2\x80\xa8"), "");
  EXPECT_EQ(trim_start("\x80 a"), "\x80 a");
}

TEST(AsciiCaseTest, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(to_ascii_lower("HeLLo-Ü 9"), "hello-Ü 9");
  EXPECT_EQ(to_ascii_upper("héllo_z"), "HéLLO_Z");
  EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
  // The two letters are C3 9C and C3 BC in UTF-8. ASCII folding leaves bytes from 0x80 up alone,
  // so they stay different.
  EXPECT_FALSE(equals_ignore_ascii_case("Ü", "ü"));
  EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
}

// Ill-formed input, each with the lossy decoding the Unicode replacement
// practice gives (one U+FFFD per maximal subpart).
struct LossyCase {
  // Printed on failure in place of the input, whose bytes may not be displayable.
  const char* name;
  std::string input;
  std::string lossy;
  // Expected character count of both the input and its lossy form; an ill-formed subpart counts as
  // one character, just as the U+FFFD replacing it does.
  std::size_t chars;
};

// In the last row F1 80 80, E1 80 and C2 are each the start of a sequence that breaks off, so each
// gives one U+FFFD; the stray 80, 80 and BF give one apiece. With a, b, c and d that makes 10
// characters. The letters b, c and d are written as escapes because a hex escape swallows any hex
// digits that follow it.
const LossyCase kLossyCases[] = {
    {"valid mixed", "aé€😀", "aé€😀", 4},
    {"lone continuation", "a\x80z", "a\uFFFDz", 3},
    {"overlong two-byte", "\xc0\xaf", "\uFFFD\uFFFD", 2},
    {"overlong three-byte", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD", 3},
    {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", 3},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
    {"F5 lead", "\xf5\x80", "\uFFFD\uFFFD", 2},
    {"truncated three-byte is one subpart", "\xe2\x82z", "\uFFFDz", 2},
    {"truncated four-byte at end", "a\xf0\x9f\x98", "a\uFFFD", 2},
    {"Unicode's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", 10},
};

TEST(SplitLinesTest, CutsAtLineFeedsAndDropsOneCarriageReturn) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // The empty text has no lines, and a final line feed does not open another one. In the last row
  // one carriage return goes with the line feed and the other stays; "b\r" keeps its own because
  // no line feed follows.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(Utf8Test, ValidTextIsCopiedWholeAndOnlyBadBytesAreReplaced) {
  // 1000 is a multiple of 8, so the validator's eight-byte steps consume exactly the x's and the
  // bytes appended below are then checked one character at a time.
  const std::string long_ascii(1000, 'x');
  EXPECT_EQ(from_utf8_lossy(long_ascii), long_ascii);
  EXPECT_TRUE(is_valid_utf8(long_ascii + "\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8(long_ascii + "\xff"));
  // The eight letters fill one such step, which puts the bad byte first in what remains.
  EXPECT_EQ(from_utf8_lossy("abcdefgh\xffz"), "abcdefgh\xef\xbf\xbdz");
}

TEST(Utf8Test, LossyDecodingReplacesMaximalSubparts) {
  for (const LossyCase& c : kLossyCases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.lossy) << c.name;
    EXPECT_EQ(char_count(c.input), c.chars) << c.name;
    // The counts of input and lossy form agree because decoding replaces subpart by subpart and
    // never merges or drops one.
    EXPECT_EQ(char_count(c.lossy), c.chars) << c.name;
    // For these rows, text that comes through unchanged is exactly the text that was valid; a
    // validator looser or stricter than the decoder would fail here.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy) << c.name;
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.input))) << c.name;
  }
}

TEST(Utf8Test, EncodesEveryLengthAndReplacesNonScalars) {
  EXPECT_EQ(encode_utf8(U'A'), "A");
  // 0x7FF, 0xFFFF and 0x10FFFF are the largest values that two, three and four bytes carry, so an
  // off-by-one in the encoder's length limits shows up here.
  EXPECT_EQ(encode_utf8(0x7FF), "\xdf\xbf");
  EXPECT_EQ(encode_utf8(0xFFFF), "\xef\xbf\xbf");
  EXPECT_EQ(encode_utf8(0x10FFFF), "\xf4\x8f\xbf\xbf");
  // A surrogate and a value past the last code point are not scalar values, and neither has a
  // UTF-8 form.
  EXPECT_EQ(encode_utf8(0xD800), "\uFFFD");
  EXPECT_EQ(encode_utf8(0x110000), "\uFFFD");
  // Every scalar value survives an encode/decode round trip.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates encode as U+FFFD and so would not decode to the value that went in.
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const std::string bytes = encode_utf8(c);
    const Utf8Char decoded = decode_utf8(bytes, 0);
    // ASSERT ends the test at the first mismatch; with over a million values, a broken codec would
    // otherwise flood the log.
    ASSERT_TRUE(decoded.valid && decoded.value == c && decoded.length == bytes.size())
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Utf8Test, CutsByCharsAndByBytesOnBoundaries) {
  const std::string text = "aé€😀";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 2), "aé");
  EXPECT_EQ(truncate_chars(text, 99), text);
  // An ill-formed byte counts as one character and is kept as it is, not replaced.
  EXPECT_EQ(truncate_chars("\xff\xffz", 2), "\xff\xff");

  // Entry i is the nearest character start at or before byte i. The characters start at 0, 1, 3
  // and 6 and the text ends at 10, so bytes 4 and 5 inside the euro sign go back to 3, and index
  // 11, past the end, gives 10.
  const std::size_t expected_floor[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t i = 0; i < std::size(expected_floor); ++i) {
    EXPECT_EQ(floor_char_boundary(text, i), expected_floor[i]) << i;
    EXPECT_EQ(truncate_bytes(text, i), text.substr(0, expected_floor[i])) << i;
  }
  // The end of the text is a boundary, but an index beyond it is not.
  EXPECT_TRUE(is_char_boundary(text, 10));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_FALSE(is_char_boundary(text, 11));
}

TEST(DebugQuoteTest, EscapesLikeARustDebugString) {
  struct Case {
    // A std::string and not a char pointer, so that the row ending in a NUL byte keeps it.
    std::string input;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\ 'x'", R"("say \"hi\"\\ 'x'")"},
      {"\t\r\n"s + '\0', R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\u0085\u00a0", R"("\u{85}\u{a0}")"},
      {"a\u200bb\u2028\u2029\ufeff", R"("a\u{200b}b\u{2028}\u{2029}\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"grüße 日本 😀", R"("grüße 日本 😀")"},
      {"\xff\xe2\x82", R"("\xff\xe2\x82")"},
      {"\U0010FFFF", R"("\u{10ffff}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.input), c.quoted);
  }
}

TEST(Base64Test, EncodesAndRoundTripsEveryTailLength) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // FB FF is 111110 111111 1111 in bits, and two zero bits complete the last group: 62, 63 and 60.
  // The first two are the values for which the alphabets differ, so the same bytes give "+/8=" and
  // "-_8".
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  std::string bytes;
  // The string grows by one byte per pass, so lengths 1 to 256 run through the three possible
  // tails, and by the end each byte value has been encoded.
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: decodes
  };
  // In "Zm9=" the 9 stands for 61, binary 111101, and its last two bits belong to no byte; "Zm8="
  // ends in 111100 and is fine. "Zg=a" does not end in "=", so nothing is taken as padding and the
  // "=" in the middle is the fault. In "Z===" at most two signs are taken off, which leaves one
  // among the data.
  const Case standard[] = {
      {"Zm8=", nullptr},
      {"", nullptr},
      {"Zm8", "invalid base64: length is not a multiple of 4"},
      {"Zm9=", "invalid base64: non-zero trailing bits"},
      {"Zh==", "invalid base64: non-zero trailing bits"},
      {"Zg=a", "invalid base64: padding before the end"},
      {"Z===", "invalid base64: padding before the end"},
      {"====", "invalid base64: padding before the end"},
      {"Zm 8", "invalid base64: invalid character"},
      {"Zm-_", "invalid base64: invalid character"},
      {"Zm8=\n", "invalid base64: length is not a multiple of 4"},
  };
  for (const Case& c : standard) {
    EXPECT_EQ(try_base64_decode(c.text).has_value(), c.message == nullptr) << c.text;
    if (c.message != nullptr) {
      try {
        base64_decode(c.text);
        // ADD_FAILURE records the failure without throwing, so the loop goes on to the remaining
        // rows.
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.text;
      }
    }
  }
  // The URL form carries no padding, so "=" is refused wherever it stands. Five characters leave
  // one over, whose 6 bits cannot make a byte.
  const Case url[] = {
      {"-_8", nullptr},
      {"Zg", nullptr},
      {"Zg==", "invalid base64url: padding before the end"},
      {"Zh", "invalid base64url: non-zero trailing bits"},
      {"Zm9vY", "invalid base64url: length leaves a lone character"},
      {"+/8", "invalid base64url: invalid character"},
  };
  for (const Case& c : url) {
    EXPECT_EQ(try_base64url_decode(c.text).has_value(), c.message == nullptr) << c.text;
    if (c.message != nullptr) {
      try {
        base64url_decode(c.text);
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.text;
      }
    }
  }
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  // The s suffix keeps the length; as a plain literal the input would end at its leading NUL.
  EXPECT_EQ(hex_encode("\x00\x7f\xab\xff"s), "007fabff");
  EXPECT_EQ(try_hex_decode("007FabFF"), "\x00\x7f\xab\xff"s);
  EXPECT_EQ(try_hex_decode("abc"), std::nullopt);
  EXPECT_EQ(try_hex_decode("zz"), std::nullopt);
  // Into a fixed buffer: the length must be exact, and a text that must come
  // back as it was read takes lower case alone.
  std::array<unsigned char, 2> two{};
  EXPECT_TRUE(hex_decode_into("7fab", two));
  EXPECT_EQ(two, (std::array<unsigned char, 2>{0x7f, 0xab}));
  EXPECT_TRUE(hex_decode_into("7FAB", two));
  EXPECT_FALSE(hex_decode_into("7FAB", two, true));
  EXPECT_FALSE(hex_decode_into("7fa", two));
  EXPECT_FALSE(hex_decode_into("7fab00", two));
  std::string written(4, ' ');
  // The three refused calls above return before they store a byte, so the buffer still holds 7f ab
  // from the last successful one. The target needs two characters per byte, and no terminator is
  // written.
  hex_encode_into(two, written.data());
  EXPECT_EQ(written, "7fab");
}

TEST(SplitJoinTest, KeepsEmptyPiecesAndRoundTrips) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("a,,b", ","), (Pieces{"a", "", "b"}));
  // Splitting empty text gives one empty piece, unlike split_lines, which gives none.
  EXPECT_EQ(split("", ","), (Pieces{""}));
  EXPECT_EQ(split(",a,", ","), (Pieces{"", "a", ""}));
  EXPECT_EQ(split("a::b:c", "::"), (Pieces{"a", "b:c"}));
  // An empty separator matches nothing and gives the text back as the one piece.
  EXPECT_EQ(split("abc", ""), (Pieces{"abc"}));
  EXPECT_EQ(join(split("x, y,,z", ", "), ", "), "x, y,,z");
  EXPECT_EQ(join(std::vector<std::string>{"a", "b"}, "-"), "a-b");
  EXPECT_EQ(join(std::vector<std::string>{}, "-"), "");
}

TEST(ParseUnsignedTest, AcceptsDigitsAndNamesTheFirstFault) {
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* text;
    std::uint64_t max;
    std::uint64_t value;  // when message is nullptr
    const char* message;
  };
  // One leading plus sign is accepted, a minus sign never is, and a lone sign is reported as a bad
  // digit, not as empty input. The limits are tested at the maximum itself and at one more.
  const Case cases[] = {
      {"0", kU64, 0, nullptr},
      {"+7", kU64, 7, nullptr},
      {"007", kU64, 7, nullptr},
      {"18446744073709551615", kU64, kU64, nullptr},
      {"4294967295", kU32, kU32, nullptr},
      {"", kU64, 0, "cannot parse integer from empty string"},
      {"+", kU64, 0, "invalid digit found in string"},
      {"-", kU64, 0, "invalid digit found in string"},
      {"-1", kU64, 0, "invalid digit found in string"},
      {"++1", kU64, 0, "invalid digit found in string"},
      {" 1", kU64, 0, "invalid digit found in string"},
      {"1x", kU64, 0, "invalid digit found in string"},
      {"18446744073709551616", kU64, 0, "number too large to fit in target type"},
      {"4294967296", kU32, 0, "number too large to fit in target type"},
      // The overflow comes before the bad character, so it is what is named.
      {"99999999999999999999x", kU64, 0, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    try {
      std::uint64_t value = parse_unsigned(c.text, c.max);
      // Reaching this line means the text was accepted, so a row that expects a message fails
      // here.
      EXPECT_EQ(c.message, nullptr) << c.text << " gave " << value;
      EXPECT_EQ(value, c.value) << c.text;
    } catch (const Error& e) {
      ASSERT_NE(c.message, nullptr) << c.text << ": " << e.what();
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(SaturatingTest, ClampsAtTheLimitInTheOverflowDirection) {
  constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add<std::uint64_t>(kUMax - 1, 5), kUMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(kUMax / 2, 3), kUMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(0, kUMax), 0u);

  EXPECT_EQ(saturating_add<std::int64_t>(kMax, 1), kMax);
  EXPECT_EQ(saturating_add<std::int64_t>(kMin, -1), kMin);
  // The sum of the two extremes is -1, which fits, so nothing may be clamped even though both
  // operands sit at a limit.
  EXPECT_EQ(saturating_add<std::int64_t>(kMax, kMin), -1);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMin, 1), kMin);
  // The true result is 2^63, one more than the largest signed value. Negating the minimum has the
  // same problem in the multiplication by -1 below.
  EXPECT_EQ(saturating_sub<std::int64_t>(0, kMin), kMax);
  EXPECT_EQ(saturating_sub<std::int64_t>(kMax, -1), kMax);
  EXPECT_EQ(saturating_mul<std::int64_t>(kMin, -1), kMax);
  EXPECT_EQ(saturating_mul<std::int64_t>(kMax, -2), kMin);
  EXPECT_EQ(saturating_mul<std::int64_t>(kMin, 2), kMin);
  EXPECT_EQ(saturating_mul<std::int64_t>(-3, 4), -12);
  // Evaluated while compiling, so the function has to stay constexpr. The true sum, 260, has to be
  // clamped to the limit of the 8-bit type and not wrapped to 4.
  static_assert(saturating_add<std::uint8_t>(250, 10) == 255);
}

}  // namespace
}  // namespace kelvo_base
