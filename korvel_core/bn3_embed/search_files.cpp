// Reading embeddings files and ranking their windows.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bn3_embed/npz.hpp"
#include "bn3_embed/search.hpp"
#include "bn3_shared/fixed_point.hpp"

namespace korvel::bn3_embed {

namespace fs = std::filesystem;

namespace {

// Returns a reference into `arrays`, so the map must outlive it. A missing key becomes an
// NpzError, which read_embeddings_file turns into a message naming the file.
const NpyArray& array_of(const std::map<std::string, NpyArray>& arrays, const std::string& key) {
  const auto it = arrays.find(key);
  if (it == arrays.end()) throw NpzError("it has no " + key + " array (not written by bn3-embed)");
  return it->second;
}

// NumPy's "<U" text is four bytes per character, padded with NULs to the array's width. This reads
// up to the first NUL and encodes each code point as UTF-8: U+00E9 is below 0x800 and becomes the
// bytes C3 A9.
std::string text_of(const NpyArray& array) {
  if (!array.descr.starts_with("<U")) throw NpzError("a text array of another type (" + array.descr + ")");
  std::string out;
  for (std::size_t i = 0; i + 4 <= array.data.size(); i += 4) {
    std::uint32_t c = 0;
    // Copied instead of read through a pointer, because the data may lie at any address.
    std::memcpy(&c, array.data.data() + i, 4);
    if (c == 0) break;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Decodes an IEEE half. 0x3C00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.0; 0xC000
// has exponent 16 and the sign bit, giving -2.0. Exponent 0 marks the subnormals, which lack the
// implicit leading bit, hence no 1024 there.
double half_value(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1f;
  const double mantissa = h & 0x3ff;
  double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
  // Exponent 31 is reserved for infinity and NaN, so the magnitude computed above is replaced.
  if (exponent == 31) magnitude = mantissa == 0 ? INFINITY : NAN;
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Reads the first element of a numeric array as a double, whichever of the listed types it was
// stored in. The `bytes` helper checks the length before each copy, so a truncated array throws
// and isn't read past its end.
double number_of(const NpyArray& array) {
  const std::string& d = array.descr;
  const auto bytes = [&](std::size_t n) {
    if (array.data.size() < n) throw NpzError("a number array is cut short");
    return array.data.data();
  };
  if (d == "<f2") {
    std::uint16_t h = 0;
    std::memcpy(&h, bytes(2), 2);
    return half_value(h);
  }
  if (d == "<f4") {
    float f = 0;
    std::memcpy(&f, bytes(4), 4);
    return f;
  }
  if (d == "<f8") {
    double v = 0;
    std::memcpy(&v, bytes(8), 8);
    return v;
  }
  if (d == "|u1") return static_cast<std::uint8_t>(*bytes(1));
  if (d == "<u2" || d == "<u4" || d == "<u8") {
    // The digit in the type is its size in bytes: "<u4" copies 4. `v` starts at zero, so on a
    // little-endian machine the upper bytes not copied stay zero.
    const std::size_t n = static_cast<std::size_t>(d[2] - '0');
    std::uint64_t v = 0;
    std::memcpy(&v, bytes(n), n);
    return static_cast<double>(v);
  }
  throw NpzError("a number array of type " + d);
}

}  // namespace

std::string describe(const ArchiveSettings& s) {
  return "model " + s.model_path + ", " + std::to_string(s.width) + "-wide embeddings, overlap " +
         bn3::fixed_point(s.overlap_s, 2) + " s, speed " + bn3::fixed_point(s.speed, 2) + ", band " +
         std::to_string(s.bandpass_fmin) + "-" + std::to_string(s.bandpass_fmax) + " Hz";
}

MappedFile::MappedFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.native() + ": " + std::strerror(errno));
  struct stat st{};
  // open() with O_RDONLY also succeeds on a directory, so the file type has to be checked
  // separately.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(path.native() + " is no regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero. An empty file keeps a null pointer and size 0, and bytes() then
  // gives an empty view.
  if (size_ > 0) {
    // Read where the page cache holds it: no copy, and the pages are mapped
    // at once since every one of them is read.
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // MAP_FAILED isn't null, so it is reset to keep the rule that a non-null `data_` is a live
    // mapping. errno is saved before close(), which may change it.
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot read " + path.native() + ": " + std::strerror(error));
    }
  }
  ::close(fd);
}

// Releases the mapping held so far, then takes over the other's and leaves it empty, so each
// mapping is unmapped once. The address doesn't change, so views into it stay valid after a move.
// The move constructor relies on this too, starting from null members.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

// Maps the file, parses its arrays as views into the mapping, and checks types and shapes before
// exposing any values. `values` points into `mapped` or `copied`, both kept in the returned
// object; moving that object leaves the span valid.
EmbeddingsFile read_embeddings_file(const fs::path& path) {
  EmbeddingsFile file;
  file.mapped = MappedFile(path);
  const std::string_view bytes = file.mapped.bytes();
  try {
    const auto arrays = read_npz(bytes);
    file.settings.model_path = text_of(array_of(arrays, "model_path"));
    file.settings.overlap_s = number_of(array_of(arrays, "overlap_duration_s"));
    file.settings.speed = number_of(array_of(arrays, "speed"));
    file.settings.bandpass_fmin = static_cast<unsigned long>(number_of(array_of(arrays, "bandpass_fmin")));
    file.settings.bandpass_fmax = static_cast<unsigned long>(number_of(array_of(arrays, "bandpass_fmax")));
    file.input = text_of(array_of(arrays, "inputs"));
    const NpyArray& embeddings = array_of(arrays, "embeddings");
    const NpyArray& times = array_of(arrays, "window_times");
    if (embeddings.descr != "<f4" || embeddings.shape.size() != 3 || embeddings.shape[0] != 1)
      throw NpzError("its embeddings are not float32 [1, windows, width]");
    const std::size_t n = embeddings.shape[1];
    file.settings.width = embeddings.shape[2];
    // Both sizes follow from the shape: width * 4 bytes of float32 per window, and two doubles, 16
    // bytes, for its times. These checks are what allow windows to be sliced out later without
    // bounds checks.
    if (times.descr != "<f8" || times.shape != std::vector<std::size_t>{1, n, 2} ||
        embeddings.data.size() != n * file.settings.width * 4 || times.data.size() != n * 16)
      throw NpzError("its window times don't fit its embeddings");
    // Reading floats through a misaligned pointer is undefined behaviour, so data that doesn't
    // start on a float boundary is copied into a vector, which is aligned.
    if (reinterpret_cast<std::uintptr_t>(embeddings.data.data()) % alignof(float) == 0) {
      file.values = {reinterpret_cast<const float*>(embeddings.data.data()), n * file.settings.width};
    } else {
      file.copied.resize(n * file.settings.width);
      std::memcpy(file.copied.data(), embeddings.data.data(), embeddings.data.size());
      file.values = file.copied;
    }
    file.times.resize(2 * n);
    std::memcpy(file.times.data(), times.data.data(), times.data.size());
    return file;
  } catch (const NpzError& failure) {
    // Only format errors are rewrapped; the mapping above is made outside the try because its
    // errors name the path already.
    throw std::runtime_error(path.native() + " is no embeddings file: " + failure.what());
  }
}

// File and start break ties, so equal scores don't leave the order to the sequence in which
// windows were added.
bool better(const Match& a, const Match& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.file != b.file) return a.file < b.file;
  return a.start < b.start;
}

// `better` takes the place of less-than, so the heap's front is the worst match kept. With k = 2
// holding 0.9 and 0.5, adding 0.7 beats the front: pop_heap moves 0.5 to the back, 0.7 overwrites
// it, and push_heap restores the order. Adding 0.3 would return at once.
void TopMatches::add(Match match) {
  if (k_ == 0) return;
  if (heap_.size() == k_) {
    if (!better(match, heap_.front())) return;
    std::ranges::pop_heap(heap_, better);
    heap_.back() = std::move(match);
  } else {
    heap_.push_back(std::move(match));
  }
  std::ranges::push_heap(heap_, better);
}

std::vector<Match> TopMatches::best_first() const {
  std::vector<Match> sorted = heap_;
  std::ranges::sort(sorted, better);
  return sorted;
}

// Whole groups of eight go through the partial sums and the rest through the tail loop: 20 values
// make two groups and a tail of 4. `query` must be at least as long as `window`, since it is
// indexed by the window's length.
double cosine(std::span<const float> window, std::span<const float> query, double query_norm) {
  // Eight partial sums: the compiler keeps them in vector registers.
  constexpr std::size_t LANES = 8;
  std::array<float, LANES> dots{};
  std::array<float, LANES> norms{};
  std::size_t i = 0;
  for (; i + LANES <= window.size(); i += LANES) {
    for (std::size_t k = 0; k < LANES; ++k) {
      dots[k] += window[i + k] * query[i + k];
      norms[k] += window[i + k] * window[i + k];
    }
  }
  double dot = 0.0;
  double norm = 0.0;
  for (std::size_t k = 0; k < LANES; ++k) {
    dot += dots[k];
    norm += norms[k];
  }
  for (; i < window.size(); ++i) {
    dot += window[i] * query[i];
    norm += static_cast<double>(window[i]) * window[i];
  }
  // `!(norm > 0.0)` is true for NaN as well as zero. Float sums that overflow to infinity also end
  // here as NaN.
  if (!std::isfinite(dot) || !(norm > 0.0) || !std::isfinite(norm)) return NAN;
  return dot / (std::sqrt(norm) * query_norm);
}

// Splits the windows into contiguous shares. 1000 windows on 4 threads give shares of 250; 300
// windows use only 2 threads, 150 each. The calling thread takes the first share itself, so with
// one thread none is started.
std::vector<double> cosines(const EmbeddingsFile& file, std::span<const float> query, double query_norm, int threads) {
  const std::size_t n = file.windows();
  const std::size_t width = file.settings.width;
  std::vector<double> scores(n);
  // Each call writes only its own range of `scores`, which already has its full size, so no lock
  // is needed.
  const auto part = [&](std::size_t first, std::size_t last) {
    for (std::size_t w = first; w < last; ++w)
      scores[w] = cosine(file.values.subspan(w * width, width), query, query_norm);
  };
  // Threads pay off only over many windows; each takes a share in order.
  const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, threads)), n / 256 + 1);
  std::vector<std::jthread> running;
  // Rounded up so that the shares cover all windows; the std::min calls below trim the last one.
  // With 769 windows on 4 threads the share is 193, and the last runs from 579 to 769, not 772.
  const std::size_t share = (n + helpers - 1) / helpers;
  for (std::size_t t = 1; t < helpers; ++t)
    running.emplace_back(part, std::min(n, t * share), std::min(n, (t + 1) * share));
  part(0, std::min(n, share));
  return scores;
}

}  // namespace korvel::bn3_embed
