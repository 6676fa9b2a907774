/*
 * Checks how numbers and frequency bands are turned into the text and limits of exported tables,
 * and how an option that takes several words is read. The number and band tests compare with fixed
 * values that follow Python's behaviour. No test touches the disk or shares state with another.
 */
#include "bn3_export/number_text.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "bn3_export/tables.hpp"
#include "bn3_shared/option_table.hpp"

namespace korvel::bn3_export {
namespace {

// The exponent form starts at 1e16 and below 1e-4, with at least two exponent digits; in between,
// a whole number keeps its ".0".
TEST(NumberText, WritesFloatsAsPythonsRepr) {
  // Each pair is what Python's repr(float) gives for the value.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {4.5, "4.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9.5 + 7.0, "16.5"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {123456789012345.6, "123456789012345.6"},
      {2.5e16, "2.5e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {-12.25, "-12.25"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(python_float_text(value), text) << text;
}

TEST(NumberText, ReadsDecimalsAndRefusesTheRest) {
  EXPECT_EQ(read_decimal("12.5"), 12.5);
  EXPECT_EQ(read_decimal("-0.25"), -0.25);
  for (const char* bad : {"", " 1.0", "1.0 ", "abc", "1e5x", "inf", "nan", "1,5"})
    EXPECT_FALSE(read_decimal(bad).has_value()) << bad;
}

// Plain subtraction of doubles makes 10.3 - 7.3 come out as 3.000000000000001.
TEST(NumberText, DifferencesHaveNoFloatResidue) {
  EXPECT_EQ(decimal_difference_text(10.3, 7.3), "3.0");
  EXPECT_EQ(decimal_difference_text(7.5, 4.5), "3.0");
  EXPECT_EQ(decimal_difference_text(2.2, 0.0), "2.2");
}

// At speed 0.5 the band 300 to 15000 becomes 600 to 30000, and half of 44100 caps it at 22050.
// Fractions are cut off, not rounded: 9000.7 gives 9000, and half of 22051 gives 11025.
TEST(RavenBand, IsTheJobsBandOverItsSpeedWithinHalfTheRate) {
  // Each row as birdnet-analyzer 2.4 computes it from the same settings.
  struct Case {
    double fmin, fmax, speed;
    int rate;
    long low, high;
  };
  const Case cases[] = {
      {0, 15000, 1, 44100, 0, 15000},    {0, 15000, 1, 22050, 0, 11025},       {0, 15000, 1, 22051, 0, 11025},
      {500, 12000, 2, 48000, 250, 6000}, {300, 15000, 0.5, 44100, 600, 22050}, {0, 9000.7, 1, 96000, 0, 9000},
  };
  for (const Case& c : cases) {
    const Band band = raven_band({.fmin = c.fmin, .fmax = c.fmax, .audio_speed = c.speed}, c.rate);
    EXPECT_EQ(band.low, c.low) << c.rate;
    EXPECT_EQ(band.high, c.high) << c.rate;
  }
}

// The table holds pointers to the locals above, and binding writes through them. "--form" is
// accepted as a short form of "--format", "-o" ends its list, and the later "--format=c" adds to
// the list instead of replacing it.
TEST(ListOption, TakesTheWordsUpToTheNextOption) {
  std::vector<std::string> formats;
  std::optional<std::string> input, output;
  const bn3::OptionTable table{
      .options = {{"", "--format", "F", &formats}, {"-o", "--output", "OUT", &output}},
      .positionals = {{"INPUT", &input}},
  };
  bn3::bind_options(table, {"in", "--form", "a", "b", "-o", "out", "--format=c"});
  EXPECT_EQ(formats, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(input, "in");
  EXPECT_EQ(output, "out");
  EXPECT_EQ(bn3::usage_items(table).front(), "[--format F [F ...]]");
}

}  // namespace
}  // namespace korvel::bn3_export
