#include "common/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <utf8.h>

#include "common/hex.hpp"

namespace korvel::common {

namespace {

// How many bytes of an ill-formed sequence one U+FFFD stands for: the lead
// byte and the continuation bytes that could still have begun a valid
// sequence (Unicode's "maximal subpart" practice). utfcpp tells only that a
// sequence is invalid, and its own replace_invalid swallows every following
// continuation byte, so this part stays written out by hand.
std::size_t maximal_subpart(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= need && i < text.size(); ++i) {
    const unsigned char b = byte(i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  return i;
}

// The C.UTF-8 locale's case tables cover all of Unicode, independent of the
// user's locale; made once and never freed, like the process's own locales.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

}  // namespace

CodePoint decode_utf8(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return {lead, 1, true};
  // A code point is at most four bytes: looking no further keeps this O(1).
  const std::string_view head = text.substr(0, 4);
  if (utf8::find_invalid(head.begin(), head.end()) == head.begin()) return {0xFFFD, maximal_subpart(text), false};
  auto it = head.begin();
  const char32_t value = utf8::unchecked::next(it);
  return {value, static_cast<std::size_t>(it - head.begin()), true};
}

void append_utf8(std::string& out, char32_t c) { utf8::unchecked::append(c, std::back_inserter(out)); }

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  const auto bad = utf8::find_invalid(text.begin(), text.end());
  if (bad == text.end()) return std::nullopt;
  return static_cast<std::size_t>(bad - text.begin());
}

namespace {

// `text` with each maximal ill-formed subpart replaced by what
// `replace(out, length)` appends.
template <class Replace>
std::string with_invalid_replaced(std::string_view text, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text.substr(i));
    if (cp.valid) out.append(text.substr(i, cp.length));
    else replace(out, cp.length);
    i += cp.length;
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  return with_invalid_replaced(text, [](std::string& out, std::size_t) { append_utf8(out, 0xFFFD); });
}

std::string replace_invalid_utf8(std::string_view bytes) {
  return with_invalid_replaced(bytes, [](std::string& out, std::size_t length) { out.append(length, '?'); });
}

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
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp.value), loc)));
    } else {
      out.append(utf8.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](unsigned code) {
    out += "\\x";
    append_hex(out, static_cast<std::uint8_t>(code));
  };
  while (!text.empty()) {
    const CodePoint cp = decode_utf8(text);
    if (!cp.valid) {
      for (std::size_t i = 0; i < cp.length; ++i) hex(static_cast<unsigned char>(text[i]));
    } else if (cp.value == '\\') {
      out += "\\\\";
    } else if (cp.value == '\n') {
      out += "\\n";
    } else if (cp.value == '\r') {
      out += "\\r";
    } else if (cp.value == '\t') {
      out += "\\t";
    } else if (cp.value == 0x2028 || cp.value == 0x2029) {
      out += cp.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) {
      hex(static_cast<unsigned>(cp.value));
    } else {
      out.append(text.substr(0, cp.length));
    }
    text.remove_prefix(cp.length);
  }
  return out;
}

}  // namespace korvel::common
