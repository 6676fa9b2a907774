/*
 * Decodes, trims, lower-cases and repairs UTF-8 text, formats numbers as decimals and reads whole
 * files into memory. The text loops share one pattern: decode_utf8 takes a code point off the
 * front of what remains, and the caller steps on by the returned length. That length is at least 1
 * even for bad bytes, so the loops come to an end. append_utf8 is the way back from code point to
 * bytes. The one piece of lasting state is the locale behind to_lower.
 */
#include "text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace korvel::bn3 {

std::string fixed_point(double value, int digits) {
  if (!std::isfinite(value)) throw std::invalid_argument("no fixed-point form for a value that is not finite");
  if (digits < 0) throw std::invalid_argument("fixed_point: negative number of digits");
  // libstdc++'s to_chars prints the exact binary value correctly rounded,
  // exact ties to even (the tests pin this), which is the form we need.
  std::string out(330 + static_cast<std::size_t>(digits), '\0');
  // The largest finite double has 309 digits before the point, so 330 bytes plus `digits` leave
  // room for the sign and the point. For example, 0.125 with 2 digits gives "0.12".
  auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, digits);
  if (ec != std::errc{}) throw std::invalid_argument("fixed_point: value too long to format");
  // to_chars writes no terminator; the unused zero bytes are cut off here.
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// U+200B and U+FEFF are not in the set, so a byte order mark survives trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The lead byte gives the count of bytes to follow and the top bits; each later byte adds six
// bits. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC, with length 3.
CodePoint decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (always overlong), or a lead above F4: one byte is
    // consumed.
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The text ends inside the sequence; `i` is the number of bytes accepted so far, 2 for a final
    // E2 82.
    if (i >= text.size()) return {0xFFFD, i, false};
    const unsigned char b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, so the caller decodes it next as a possible lead: E2 41
    // yields length 1 and the "A" is kept.
    if (!ok) return {0xFFFD, i, false};
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, i, true};
}

// The range of `c` picks one to four bytes. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text.substr(i));
    // The flag decides, not the value: a properly encoded U+FFFD in the text is valid.
    if (!cp.valid) return i;
    i += cp.length;
  }
  return std::nullopt;
}

// E2 82 41 becomes one U+FFFD and "A". A single bad byte grows to three, so the result can exceed
// the reserved size.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text.substr(i));
    if (cp.valid)
      out.append(text.substr(i, cp.length));
    else
      append_utf8(out, 0xFFFD);
    i += cp.length;
  }
  return out;
}

// Scans forward, since code points are decoded from their first byte. Text of white space alone
// leaves `keep` at 0 and gives an empty view. The result points into the caller's text.
std::string_view trim_end(std::string_view utf8) {
  std::size_t keep = 0;  // end of the last character that is not white space
  for (std::size_t i = 0; i < utf8.size();) {
    const CodePoint cp = decode_utf8(utf8.substr(i));
    i += cp.length;
    if (!cp.valid || !is_white_space(cp.value)) keep = i;
  }
  return utf8.substr(0, keep);
}

std::string_view trim(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    const CodePoint cp = decode_utf8(utf8.substr(start));
    if (!cp.valid || !is_white_space(cp.value)) break;
    start += cp.length;
  }
  return trim_end(utf8.substr(start));
}

std::string read_file_bytes(const std::string& path) {
  const auto fail = [&](int error) {
    return std::system_error(error, std::generic_category(), "cannot read " + path);
  };
  if (path.find('\0') != std::string::npos) throw fail(EINVAL);  // would name another file
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw fail(errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    // Appended before the short count is tested, so the last partial block is kept.
    bytes.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // A short count means end of file or an error, and only ferror tells them apart. A folder can
  // open for reading on Linux and fail here.
  if (std::ferror(file.get())) throw fail(errno != 0 ? errno : EIO);
  return bytes;
}

namespace {

// The C.UTF-8 locale's case tables cover all of Unicode, independent of the
// user's locale; made once and never freed, like the process's own locales.
locale_t unicode_ctype() {
  // A failed newlocale leaves a null locale for good; to_lower then changes ASCII letters only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  const locale_t loc = unicode_ctype();
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const CodePoint cp = decode_utf8(utf8.substr(i));
    if (!cp.valid) {
      out.append(utf8.substr(i, cp.length));
    } else if (cp.value < 0x80) {
      out.push_back(cp.value >= 'A' && cp.value <= 'Z' ? static_cast<char>(cp.value + 32)
                                                      : static_cast<char>(cp.value));
    } else if (loc != locale_t{}) {
      // Encoded anew, because the lower-case form may take a different number of bytes.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp.value), loc)));
    } else {
      out.append(utf8.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

}  // namespace korvel::bn3
