/*
 * Encodes arrays as .npy, packs them uncompressed into a ZIP archive, and reads such archives
 * back. Values become bytes through float_bytes, half_bytes, utf32_bytes or append_float32_bytes;
 * npy_header or npy_array puts the description in front; NpzWriter collects the entries and lays
 * them out in finish. read_npz goes the other way, walking the local headers and giving each entry
 * to parse_npy. Numbers are little-endian throughout, and broken input or an archive over the
 * 32-bit limits throws NpzError.
 */
#include "bn3_embed/npz.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "common/utf8.hpp"

namespace korvel::bn3_embed {

namespace {

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
// The bounds check here covers get32 as well, which reads through it twice. The casts to uint8_t
// matter where char is signed: a byte of ff would otherwise widen to a negative number.
std::uint32_t get16(std::string_view in, std::size_t at) {
  if (at + 2 > in.size()) throw NpzError("the archive is cut short");
  return static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[at + 1])) << 8);
}
std::uint32_t get32(std::string_view in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }

// Year since 1980, month and day in a DOS date's bit fields. Being fixed, it keeps the time of
// writing out of the archive's bytes.
constexpr std::uint16_t DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t PADDING_ID = 0xd935;

// Python's tuple text: {1, 2, 3} gives "(1, 2, 3)", and {5} gives "(5,)", since "(5)" would be a
// plain number to Python.
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

}  // namespace

// The CRC-32 that ZIP uses, a byte at a time through a table built at compile time. "123456789"
// gives cbf43926, and empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  static constexpr auto TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t c = 0xffffffffu;
  for (const char b : bytes) c = TABLE[(c ^ static_cast<std::uint8_t>(b)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string npy_header(std::string_view descr, const std::vector<std::size_t>& shape) {
  std::string header =
      "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  // Magic (6), version (2), length (2), header and its newline: a multiple of 64.
  const std::size_t unpadded = 10 + header.size() + 1;
  // For `<f8` and shape (1,) the dictionary text has 57 characters, so 68 unpadded bytes get 60
  // spaces and the data starts at 128. The outer % 64 adds nothing when the length already fits.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  // The length is given because the literal ends in a zero byte, the minor version, where a plain
  // C string would stop.
  std::string out("\x93NUMPY\x01\x00", 8);
  put16(out, static_cast<std::uint32_t>(header.size()));
  out += header;
  return out;
}

std::string npy_array(std::string_view descr, const std::vector<std::size_t>& shape, std::string_view data) {
  std::string out = npy_header(descr, shape);
  out += data;
  return out;
}

// Copies the floats' memory as it lies, which matches `<f4` on a little-endian machine alone;
// hence the assertion.
void append_float32_bytes(std::string& out, std::span<const float> values) {
  static_assert(std::endian::native == std::endian::little);
  out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

std::string half_bytes(double value) {
  // From the double's own bits, rounded once to nearest, ties to even, as
  // numpy.float16(value) rounds.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto sign = static_cast<std::uint32_t>((bits >> 48) & 0x8000);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // The exponent rebiased from double's 1023 to half's 15; 1 to 30 are the normal halves.
  const int exponent = biased - 1023 + 15;
  std::uint32_t half = 0;
  // Drops the low `shift` bits, and on an exact tie goes to the even neighbour: 2049 becomes 2048,
  // and 2051 becomes 2052.
  const auto rounded = [](std::uint64_t m, int shift) {
    std::uint64_t h = m >> shift;
    const std::uint64_t rest = m & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t halfway = std::uint64_t{1} << (shift - 1);
    if (rest > halfway || (rest == halfway && (h & 1))) ++h;  // may carry into the exponent, as it should
    return static_cast<std::uint32_t>(h);
  };
  if (biased == 0x7ff) {
    // Infinity keeps a zero mantissa; a NaN gets one fixed mantissa bit, so it can't turn into
    // infinity.
    half = sign | 0x7c00 | (mantissa != 0 ? 0x200 : 0);
  } else if (exponent >= 31) {
    // Magnitudes from 65536 up become infinity.
    half = sign | 0x7c00;
  } else if (exponent <= 0) {
    // Subnormal halves: the implicit leading 1 is put back and shifted down to units of 2^-24, so
    // 2^-15 gives 512. Magnitudes below 2^-25 become a signed zero, which also keeps the shift at
    // 53 or less.
    half = exponent < -10 ? sign : sign | rounded(mantissa | (std::uint64_t{1} << 52), 43 - exponent);
  } else {
    // Added, not or-ed, so that a mantissa rounding up to 1024 raises the exponent: 1.9999 becomes
    // 4000, which is 2.0, and 65520 becomes 7c00, infinity.
    half = sign | ((static_cast<std::uint32_t>(exponent) << 10) + rounded(mantissa, 42));
  }
  std::string out;
  put16(out, half);
  return out;
}

// 'e' is half, 'f' float, and any other kind is written as the double's eight bytes.
std::string float_bytes(double value, char kind) {
  if (kind == 'e') return half_bytes(value);
  if (kind == 'f') {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    std::string out;
    put32(out, bits);
    return out;
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  std::string out;
  put32(out, static_cast<std::uint32_t>(bits));
  put32(out, static_cast<std::uint32_t>(bits >> 32));
  return out;
}

std::u32string code_points(std::string_view utf8) {
  const std::string valid = common::utf8_lossy(utf8);
  std::u32string points;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<std::uint8_t>(valid[i]);
    // The lead byte alone gives the length; continuation bytes aren't checked, so this relies on
    // utf8_lossy giving well-formed text.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // Keeps the payload bits of the lead byte: five, four or three for lengths 2, 3 and 4. For c3
    // a9 that is 3, then 3 * 64 + 0x29 = e9.
    char32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3f);
    points += c;
    i += length;
  }
  return points;
}

// Writes exactly `width` code points: shorter text is filled with zeros, longer text is cut.
std::string utf32_bytes(std::string_view utf8, std::size_t width) {
  const std::u32string points = code_points(utf8);
  std::string out;
  for (std::size_t i = 0; i < width; ++i) put32(out, i < points.size() ? static_cast<std::uint32_t>(points[i]) : 0);
  return out;
}

void NpzWriter::add(std::string_view name, std::string npy) {
  entries_.emplace_back(std::string(name) + ".npy", std::move(npy));
}

namespace {

// Local header (30 bytes), the name and the padding record at most.
constexpr std::size_t MOST_BEFORE_DATA = 30 + 4 + 64;
// Central record (46 bytes) beside the name; the end record.
constexpr std::size_t CENTRAL_BESIDE_NAME = 46;
constexpr std::size_t END_RECORD = 22;

}  // namespace

std::string NpzWriter::finish() && {
  // An upper bound, so `out` need not grow while large arrays are appended. Names count twice, for
  // the local header and the central record.
  std::size_t total = END_RECORD;
  for (const auto& [name, data] : entries_)
    total += MOST_BEFORE_DATA + 2 * name.size() + data.size() + CENTRAL_BESIDE_NAME;
  std::string out;
  out.reserve(total);
  std::string central;
  for (auto& [name, data] : entries_) {
    // Sizes and offsets are 32-bit fields here. The largest value itself is refused too, as ZIP
    // reserves it for ZIP64.
    if (data.size() >= std::numeric_limits<std::uint32_t>::max() ||
        out.size() >= std::numeric_limits<std::uint32_t>::max())
      throw NpzError("more than 4 GiB of embeddings in one file; --format csv has no such limit");
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    // The local header's extra field pads each array's data to a multiple
    // of 64 bytes from the file's start, so a reader can take the values
    // where they lie: one record of an id no reader knows, as zipalign pads.
    std::size_t pad = (64 - (out.size() + 30 + name.size() + 4) % 64) % 64 + 4;
    const std::size_t name_size = name.size();  // a lambda can't capture a structured binding in Clang 14
    // The run of fields that a local header and a central record have in common. Both sizes are
    // the same because the data is stored uncompressed.
    const auto fields = [&](std::string& to, std::size_t extra) {
      put16(to, 20);  // version needed: 2.0
      put16(to, 0);   // flags
      put16(to, 0);   // stored
      put16(to, 0);   // time 00:00
      put16(to, DOS_DATE_1980);
      put32(to, crc);
      put32(to, size);
      put32(to, size);
      put16(to, static_cast<std::uint32_t>(name_size));
      put16(to, static_cast<std::uint32_t>(extra));
    };
    put32(out, LOCAL_SIGNATURE);
    fields(out, pad);
    out += name;
    put16(out, PADDING_ID);
    // The record's length leaves out its own four bytes of id and length. For a first entry
    // "model_path.npy", 30 + 14 + 4 = 48, so pad is 20, 16 zeros follow and the data starts at 64.
    put16(out, static_cast<std::uint32_t>(pad - 4));
    out.append(pad - 4, '\0');
    out += data;
    // Frees the array as soon as it is copied, so the archive and all its arrays aren't held
    // together; clear() would keep the memory.
    std::string().swap(data);

    put32(central, CENTRAL_SIGNATURE);
    put16(central, 20);  // made by
    // The padding belongs to the local header alone, so the extra length here is 0.
    fields(central, 0);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    // Where this entry's local header starts, taken before anything of the entry was appended.
    put32(central, offset);
    central += name;
  }
  // Taken before the central directory is appended, because the end record must name its start.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, END_SIGNATURE);
  put16(out, 0);
  put16(out, 0);
  // The entry count goes in twice: for this disk and for the whole archive.
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// An empty shape is a scalar and counts 1; a dimension of 0 makes the count 0.
std::size_t NpyArray::count() const {
  std::size_t n = 1;
  for (const std::size_t d : shape) n *= d;
  return n;
}

NpyArray parse_npy(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6))
    throw NpzError("an entry is no .npy array");
  std::size_t header_length = get16(bytes, 8);
  std::size_t start = 10;
  // Version 1 has a two-byte header length and data from byte 10 on; later versions use four
  // bytes, which moves the header to 12.
  if (bytes[6] != 1) {
    header_length = get32(bytes, 8);
    start = 12;
  }
  if (start + header_length > bytes.size()) throw NpzError("an array's header is cut short");
  const std::string_view header = bytes.substr(start, header_length);
  NpyArray array;
  // Gives the header's text after the key. The search is literal, so quotes and spacing must be as
  // Python's repr writes them.
  const auto value_of = [&](std::string_view key) {
    const std::size_t at = header.find(key);
    if (at == std::string_view::npos) throw NpzError("an array's header has no " + std::string(key));
    return header.substr(at + key.size());
  };
  const std::string_view descr = value_of("'descr': '");
  array.descr = std::string(descr.substr(0, descr.find('\'')));
  if (value_of("'fortran_order': ").starts_with("True")) throw NpzError("an array is in Fortran order");
  std::string_view shape = value_of("'shape': (");
  shape = shape.substr(0, shape.find(')'));
  // A number ends at the first character that is no digit: "1, 20" gives 1 and 20, the last one
  // pushed after the loop, and an empty text leaves the shape empty.
  std::size_t number = 0;
  bool in_number = false;
  for (const char c : shape) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<std::size_t>(c - '0');
      in_number = true;
    } else if (in_number) {
      array.shape.push_back(number);
      number = 0;
      in_number = false;
    }
  }
  if (in_number) array.shape.push_back(number);
  array.data = bytes.substr(start + header_length);
  return array;
}

std::map<std::string, NpyArray> read_npz(std::string_view bytes) {
  std::map<std::string, NpyArray> arrays;
  std::size_t at = 0;
  // Walks the entries from the front without the central directory, and stops at the first
  // signature that isn't a local header's.
  while (at + 4 <= bytes.size() && get32(bytes, at) == LOCAL_SIGNATURE) {
    const std::uint32_t flags = get16(bytes, at + 6);
    const std::uint32_t method = get16(bytes, at + 8);
    const std::uint32_t size = get32(bytes, at + 18);
    const std::uint32_t name_length = get16(bytes, at + 26);
    const std::uint32_t extra_length = get16(bytes, at + 28);
    // Flag bit 3 means the sizes follow the data instead of standing in the header, so the next
    // entry couldn't be found from here.
    if (method != 0 || (flags & 0x08) != 0)
      throw NpzError("its arrays are compressed (saved by another program); bn3-embed's files are read");
    // Skipping the extra field by its length also skips the padding that finish writes.
    const std::size_t data_at = at + 30 + name_length + extra_length;
    if (data_at + size > bytes.size()) throw NpzError("the archive is cut short");
    std::string name(bytes.substr(at + 30, name_length));
    if (name.ends_with(".npy")) name.resize(name.size() - 4);
    // When a name occurs twice, emplace keeps the first array.
    arrays.emplace(std::move(name), parse_npy(bytes.substr(data_at, size)));
    at = data_at + size;
  }
  // Also reached when the bytes are no ZIP archive at all, since the loop then never runs.
  if (arrays.empty()) throw NpzError("no arrays in it");
  return arrays;
}

}  // namespace korvel::bn3_embed
