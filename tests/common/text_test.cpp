#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/text_lines.hpp"
#include "common/utf8.hpp"

namespace korvel::common {
namespace {

TEST(TextTrim, RemovesExactlyTheWhiteSpaceSetAndOnlyAtTheEnds) {
  struct Case {
    const char* text;
    const char* trimmed;
    const char* trimmed_end;
  };
  const Case cases[] = {
      {"  a b  ", "a b", "  a b"},
      {"\t\n\v\f\ra\r", "a", "\t\n\v\f\ra"},
      {"\x1C\x1D\x1E\x1F"
       "a"
       "\x1F",
       "a",
       "\x1C\x1D\x1E\x1F"
       "a"},
      {"\u0085\u00A0\u1680a\u2000\u200A", "a", "\u0085\u00A0\u1680a"},
      {"\u2028\u2029\u202F\u205F\u3000a\u3000", "a", "\u2028\u2029\u202F\u205F\u3000a"},
      // a file list's lines: the set mixed, white space inside kept
      {" \t\v\f\x1c\x1f a b \r", "a b", " \t\v\f\x1c\x1f a b"},
      {"\u00a0\u0085x\u2028\u3000", "x", "\u00a0\u0085x"},
      {"\u1680\u2000\u200a\u202f\u205f\u2029y\u00a0z\u2001", "y\u00a0z",
       "\u1680\u2000\u200a\u202f\u205f\u2029y\u00a0z"},
      {"\u00e9", "\u00e9", "\u00e9"},
      // not white space: byte-order mark, zero-width space, controls next to the set
      {"\uFEFFa\uFEFF", "\uFEFFa\uFEFF", "\uFEFFa\uFEFF"},
      {"\u200Ba\u200B", "\u200Ba\u200B", "\u200Ba\u200B"},
      {"\uFEFFa", "\uFEFFa", "\uFEFFa"},
      {"\x08"
       "a"
       "\x0E",
       "\x08"
       "a"
       "\x0E",
       "\x08"
       "a"
       "\x0E"},
      {"\x1B"
       "a"
       "\x7F",
       "\x1B"
       "a"
       "\x7F",
       "\x1B"
       "a"
       "\x7F"},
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
  const Case cases[] = {
      {"DAWN.WAV", "dawn.wav"},
      {"Mp3 ok-1_", "mp3 ok-1_"},
      {"\u00C4\u00D6\u00DC\u00C9", "\u00E4\u00F6\u00FC\u00E9"},
      {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},
      {"\u0416\u0401", "\u0436\u0451"},
      {"\u212A", "k"},  // Kelvin sign
      {"\U00010400", "\U00010428"},
      {"\u00DF\u4E2D", "\u00DF\u4E2D"},
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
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
  const Case cases[] = {
      {"plain \u00E9\u4E2D\U0001F426", -1, "plain \u00E9\u4E2D\U0001F426"},
      {"a\xE2\x82"
       "b",
       1, "a" + r + "b"},              // truncated: one replacement
      {"\xC0\x80", 0, r + r},          // overlong
      {"\xE0\x80\x80", 0, r + r + r},  // overlong
      {"\xF0\x80\x80", 0, r + r + r},
      {"\xED\xA0\x80", 0, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", 0, r + r + r + r},  // beyond U+10FFFF
      {"\xF0\x9F\x90", 0, r},                  // cut short at the end
      {"ok\x80x", 2, "ok" + r + "x"},          // lone continuation byte
      {"\xFF\xFE", 0, r + r},
  };
  for (const auto& c : cases) {
    const auto invalid = find_invalid_utf8(c.bytes);
    if (c.first_invalid < 0) EXPECT_FALSE(invalid) << c.bytes;
    else EXPECT_EQ(invalid, static_cast<std::size_t>(c.first_invalid)) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.replaced) << c.bytes;
  }
}

TEST(TextReplaceInvalidUtf8, OneQuestionMarkPerBadByte) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6"},
      {"caf\xe9.wav", "caf?.wav"},   // Latin-1 byte
      {"\x80\xbf", "??"},            // stray continuation bytes
      {"\xe2\x82", "??"},            // cut off at the end
      {"\xe2\x82x", "??x"},          // cut off in the middle
      {"\xc0\xaf", "??"},            // overlong '/'
      {"\xe0\x80\xaf", "???"},       // overlong '/'
      {"\xed\xa0\x80", "???"},       // surrogate U+D800
      {"\xf4\x90\x80\x80", "????"},  // above U+10FFFF
      {"\xf5\x80", "??"},            // never a lead byte
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(replace_invalid_utf8(bytes), expected) << ::testing::PrintToString(bytes);
  }
}

TEST(EscapeControls, EveryControlCharacterIsShownEscapedSoALineStaysOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x\nFinished y.wav in 1 seconds", "x\\nFinished y.wav in 1 seconds"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},   // other C0 controls and DEL
      {"\x0b\x0c\x1c\x1d\x1e", "\\x0b\\x0c\\x1c\\x1d\\x1e"},  // line ends to Python's splitlines
      {"\xc2\x80|\xc2\x85|\xc2\x9f", "\\x80|\\x85|\\x9f"},    // C1 controls, U+0085 a line end
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},  // line and paragraph separators
      // A backslash is escaped too: a name holding "\n" as two characters
      // and one holding a line break must not read alike.
      {"C:\\rec\\n.wav", "C:\\\\rec\\\\n.wav"},
      {"a\\nb.wav|a\nb.wav", "a\\\\nb.wav|a\\nb.wav"},
      // Bytes that are not UTF-8, each on its own, in lower-case hex.
      {"\x85\xc2", "\\x85\\xc2"},
      {"a\xFF\xed\xa0\x80.wav", "a\\xff\\xed\\xa0\\x80.wav"},
      // Printable characters next to escaped ones are kept as they are.
      {"\xc2\xa0\xc3\xa9\xe2\x80\xaf\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x80\xaf\xe2\x82\xac"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_controls(text), shown) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace korvel::common
