// NumPy's .npz as numpy.load reads it with allow_pickle=False: a zip of
// .npy arrays, each entry stored (not compressed) with its CRC-32, dated
// 1980-01-01 as numpy's own writer dates them, so the same arrays always give
// the same bytes, and its data starting at a multiple of 64 bytes. No object
// arrays, so nothing is pickled.
//
//   NpzWriter npz;
//   npz.add("speed", npy_array("<f2", {1}, half_bytes(1.0)));
//   std::string bytes = std::move(npz).finish();
//
// `read_npz` reads back what NpzWriter writes (stored entries; a compressed
// one is refused), for bn3-search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bn3_embed {

class NpzError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One .npy file: the version 1.0 header for `descr` ("<f4", "|b1", "<U25")
// and `shape`, padded to 64 bytes as numpy pads it, then `data`, C order.
std::string npy_array(std::string_view descr, const std::vector<std::size_t>& shape, std::string_view data);
// The header alone, for a caller that appends large data in place.
std::string npy_header(std::string_view descr, const std::vector<std::size_t>& shape);

// Values as the little-endian bytes of their NumPy type.
void append_float32_bytes(std::string& out, std::span<const float> values);
std::string half_bytes(double value);                               // IEEE binary16, rounded to nearest even
std::string float_bytes(double value, char kind);                   // kind 'e' (half), 'f' (single) or 'd' (double)
std::string utf32_bytes(std::string_view utf8, std::size_t width);  // "<U{width}", NUL padded
std::u32string code_points(std::string_view utf8);                  // bytes not UTF-8 as U+FFFD

class NpzWriter {
 public:
  // Entries in the order added; `name` without ".npy".
  void add(std::string_view name, std::string npy);
  // The whole archive, made in one allocation; each entry's own bytes are
  // let go once copied, so a recording's embeddings are held at most twice.
  // Throws NpzError past 4 GiB, which needs zip64.
  std::string finish() &&;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A parsed .npy: its header's descr and shape, and its data bytes where they
// lie in what was parsed.
struct NpyArray {
  std::string descr;
  std::vector<std::size_t> shape;
  std::string_view data;
  std::size_t count() const;
};

// The arrays of an .npz by name, viewing `bytes`. Throws NpzError saying
// what is wrong.
std::map<std::string, NpyArray> read_npz(std::string_view bytes);
NpyArray parse_npy(std::string_view bytes);

std::uint32_t crc32(std::string_view bytes);

}  // namespace korvel::bn3_embed
