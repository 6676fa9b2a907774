/*
 * Pins down the text helpers with tables of inputs and exact expected bytes: decimal formatting,
 * trimming, lower-casing and UTF-8 checking. A loop feeds each table through the functions and
 * adds the input to the failure message. The tables lean on boundaries, such as binary ties,
 * characters next to the white-space set and malformed byte sequences, because that is where a
 * simpler implementation would differ.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvel::bn3 {
namespace {

struct FixedCase {
  double value;
  int digits;
  const char* expected;
};

TEST(TextFixedPoint, NearestDecimalWithExactTiesToEven) {
  // 0.125 is exact in binary and lies midway between 0.12 and 0.13, so the even digit gives
  // "0.12", while 0.375 goes up to "0.38". A negative value that rounds to zero keeps its sign, as
  // -0.001 does in "-0.00".
  const FixedCase cases[] = {
      // exact binary ties: the even digit wins, in both directions
      {2.25, 1, "2.2"},
      {2.75, 1, "2.8"},
      {16.5, 0, "16"},
      {15.5, 0, "16"},
      {0.5, 0, "0"},
      {2.5, 0, "2"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {-2.25, 1, "-2.2"},
      // decimal "ties" that are not ties in binary follow the exact value
      {0.15, 1, "0.1"},   // 0.1499999...
      {0.35, 1, "0.3"},   // 0.3499999...
      {0.05, 1, "0.1"},   // 0.0500000...3
      {2.675, 2, "2.67"},
      // carries, padding, signs, magnitudes
      {0.99996, 4, "1.0000"},
      {0.84316, 4, "0.8432"},
      {3.0, 1, "3.0"},
      {0.0, 2, "0.00"},
      {1e-7, 2, "0.00"},
      {-0.001, 2, "-0.00"},
      {1e22, 0, "10000000000000000000000"},
      {7.297, 1, "7.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_point(c.value, c.digits), c.expected) << c.value << " with " << c.digits;
}

// A negative digit count is refused with the same exception type as NaN and the infinities, so a
// caller needs one handler for both kinds of bad argument.
TEST(TextFixedPoint, RejectsValuesWithoutAForm) {
  EXPECT_THROW(fixed_point(std::numeric_limits<double>::quiet_NaN(), 1), std::invalid_argument);
  EXPECT_THROW(fixed_point(std::numeric_limits<double>::infinity(), 1), std::invalid_argument);
  EXPECT_THROW(fixed_point(-std::numeric_limits<double>::infinity(), 0), std::invalid_argument);
  EXPECT_THROW(fixed_point(1.0, -1), std::invalid_argument);
}

TEST(TextTrim, RemovesExactlyTheWhiteSpaceSet) {
  struct Case {
    const char* text;
    const char* trimmed;
    const char* trimmed_end;
  };
  // Literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\x1Fa" would be read as one number, not as 0x1F and the letter a.
  const Case cases[] = {
      {"  a b  ", "a b", "  a b"},
      {"\t\n\v\f\ra\r", "a", "\t\n\v\f\ra"},
      {"\x1C\x1D\x1E\x1F" "a" "\x1F", "a", "\x1C\x1D\x1E\x1F" "a"},
      {"\u0085\u00A0\u1680a\u2000\u200A", "a", "\u0085\u00A0\u1680a"},
      {"\u2028\u2029\u202F\u205F\u3000a\u3000", "a", "\u2028\u2029\u202F\u205F\u3000a"},
      // not white space: byte-order mark, zero-width space, controls next to the set
      {"\uFEFFa\uFEFF", "\uFEFFa\uFEFF", "\uFEFFa\uFEFF"},
      {"\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"\x08" "a" "\x0E", "\x08" "a" "\x0E", "\x08" "a" "\x0E"},
      {"\x1B" "a" "\x7F", "\x1B" "a" "\x7F", "\x1B" "a" "\x7F"},
      {"\u1FFF\u180Ea\u0084", "\u1FFF\u180Ea\u0084", "\u1FFF\u180Ea\u0084"},
      // an invalid byte is not white space and is kept whole
      {" \xFF ", "\xFF", " \xFF"},
      {" \xE2\x80 ", "\xE2\x80", " \xE2\x80"},
      {" \u3000 ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_end(c.text), c.trimmed_end) << c.text;
  }
}

TEST(TextToLower, MapsUnicodeLettersAndKeepsInvalidBytes) {
  struct Case {
    const char* text;
    const char* lower;
  };
  // Characters without a lower-case counterpart, such as U+4E2D, come back unchanged, and an
  // invalid byte does not stop the letters around it from being mapped.
  const Case cases[] = {
      {"DAWN.WAV", "dawn.wav"},
      {"Mp3 ok-1_", "mp3 ok-1_"},
      {"\u00C4\u00D6\u00DC\u00C9", "\u00E4\u00F6\u00FC\u00E9"},
      {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},
      {"\u0416\u0401", "\u0436\u0451"},
      {"\u212A", "k"},  // Kelvin sign
      {"\U00010400", "\U00010428"},
      {"\u00DF\u4E2D", "\u00DF\u4E2D"},
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(TextUtf8, FindsAndReplacesIllFormedSequences) {
  struct Case {
    std::string bytes;
    std::ptrdiff_t first_invalid;  // -1: valid
    std::string replaced;
  };
  const std::string r = "\uFFFD";
  // The number of replacements follows how far a sequence could still have been valid. E2 82 is a
  // proper beginning, so both bytes become one U+FFFD, whereas 80 can't follow E0, so E0 80 80
  // gives three.
  const Case cases[] = {
      {"plain \u00E9\u4E2D\U0001F426", -1, "plain \u00E9\u4E2D\U0001F426"},
      {"a\xE2\x82" "b", 1, "a" + r + "b"},                  // truncated: one replacement
      {"\xC0\x80", 0, r + r},                               // overlong
      {"\xE0\x80\x80", 0, r + r + r},                       // overlong
      {"\xF0\x80\x80", 0, r + r + r},
      {"\xED\xA0\x80", 0, r + r + r},                       // surrogate
      {"\xF4\x90\x80\x80", 0, r + r + r + r},               // beyond U+10FFFF
      {"\xF0\x9F\x90", 0, r},                               // cut short at the end
      {"ok\x80x", 2, "ok" + r + "x"},                       // lone continuation byte
      {"\xFF\xFE", 0, r + r},
  };
  for (const auto& c : cases) {
    const auto invalid = find_invalid_utf8(c.bytes);
    // The -1 marker has to be handled before the cast, since as std::size_t it would become a huge
    // offset instead of meaning no result.
    if (c.first_invalid < 0)
      EXPECT_FALSE(invalid) << c.bytes;
    else
      EXPECT_EQ(invalid, static_cast<std::size_t>(c.first_invalid)) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.replaced) << c.bytes;
  }
}

}  // namespace
}  // namespace korvel::bn3
