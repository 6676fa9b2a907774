/*
 * Turns a model and this machine into a key, names an entry folder after it, and checks such a
 * folder against the record inside. The key's text opens both the record and the refusal file:
 * check_entry and refusal each compare it first, then read what follows. The record's other lines
 * come from file_line and use_line and are parsed back by check_entry, so writer and reader must
 * change together. A file that can't be read or doesn't match surfaces as Unusable, except in
 * refusal, which takes an unreadable file as no refusal.
 */
#include "model_library/model_copy/entry.hpp"

#include <sys/stat.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/posix_io.hpp"
#include "common/release.hpp"
#include "common/sha256.hpp"
#include "model_library/runtime/runtime.hpp"
#include "model_library/runtime/stft.hpp"

namespace korvel::model::copy {

namespace fs = std::filesystem;

using common::errno_text;

namespace {

// The weights get no ceiling of their own; check_entry holds them to the size in the record.
std::uint64_t limit_of(const char* name) { return std::strcmp(name, GRAPH_NAME) == 0 ? GRAPH_LIMIT : UINT64_MAX; }

std::string read_small(const fs::path& file) {
  const RegularFile f = open_regular(file, RECORD_LIMIT);
  // The size was taken at open and is at most RECORD_LIMIT, which bounds this allocation. A file
  // that shrinks before the read yields fewer bytes and is refused below.
  std::string text(static_cast<std::size_t>(f.size), '\0');
  const ssize_t n = common::pread_all(f.fd.get(), text.data(), text.size(), 0);
  if (n < 0) throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  if (static_cast<std::size_t>(n) != text.size()) throw Unusable("cannot read " + file.string() + ": cut short");
  return text;
}

}  // namespace

// XXH3-128 of all of `bytes`. Every byte counts: a bit flipped anywhere in
// the weights changes detections. Large files are digested in slices on two
// threads, and the slices' digests are digested in order; the weights of the
// published model take about 0.1 s this way from the page cache.
std::string digest_bytes(std::span<const char> bytes) {
  constexpr std::size_t SLICE = std::size_t{64} << 20;
  // Rounded up, and at least one, so empty input still gets a digest: 130 MiB makes 3 slices,
  // exactly 64 MiB makes 1. Another SLICE would give larger files other digests, and entries
  // recorded before would fail their check.
  const std::size_t slices = std::max<std::size_t>(1, (bytes.size() + SLICE - 1) / SLICE);
  std::vector<XXH128_hash_t> digests(slices);
  const auto digest_slices = [&](std::size_t first, std::size_t step) {
    // With a step of 2 the helper takes slices 1, 3, 5 and the caller 0, 2, 4. Each writes its own
    // elements of a vector sized beforehand, so no lock is needed.
    for (std::size_t s = first; s < slices; s += step) {
      const std::size_t at = std::min(bytes.size(), s * SLICE);
      digests[s] = XXH3_128bits(bytes.data() + at, std::min(SLICE, bytes.size() - at));
    }
  };
  // A second thread halves the time; under a thread limit this one does all.
  std::jthread helper;
  if (slices > 1) {
    try {
      helper = std::jthread(digest_slices, 1, 2);
    } catch (const std::system_error&) {
    }
  }
  // Without a helper the step is 1, which covers the odd slices too. The join must come before the
  // digests are hashed together.
  digest_slices(0, helper.joinable() ? 2 : 1);
  if (helper.joinable()) helper.join();
  const XXH128_hash_t whole = XXH3_128bits(digests.data(), digests.size() * sizeof(XXH128_hash_t));
  std::string hex(32, '0');
  for (const auto& [half, at] : {std::pair{whole.high64, 0}, std::pair{whole.low64, 16}}) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + 16, half, 16).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    // to_chars writes no leading zeros, so the digits are set right-aligned over the zeros already
    // there: a high half of 0x1f puts "1f" at positions 14 and 15. The result is 32 digits for any
    // value.
    hex.replace(static_cast<std::size_t>(at) + 16 - length, length, digits, length);
  }
  return hex;
}

std::string file_line(const char* name, const MappedFile& file) {
  return std::string("file ") + name + " " + std::to_string(file.bytes().size()) + " xxh3-128 " +
         digest_bytes(file.bytes()) + "\n";
}

std::string key_text(const fs::path& model) {
  struct stat st{};
  if (::stat(model.c_str(), &st) != 0) throw Unusable("cannot read " + model.string() + ": " + errno_text(errno));
  // The published files carry the first 12 hex digits of their SHA-256 in
  // their names. Hashing the whole file at every start would cost seconds, so
  // size, modification time and inode stand for the rest: any write changes
  // them. The device number is left out, as it differs between the nodes
  // that mount one shared file system.
  std::smatch match;
  const std::string name = model.filename().string();
  // Exactly 12 lowercase hex digits between a hyphen and the ending count: "m-0123456789ab.onnx"
  // gives 0123456789ab, while "m-0123.onnx" gives "none".
  static const std::regex PUBLISHED(R"(-([0-9a-f]{12})\.onnx$)");
  const std::string digest = std::regex_search(name, match, PUBLISHED) ? match[1].str() : "none";
  std::ostringstream key;
  // The text ends with a newline, so what is appended to it in a record or refusal starts on a
  // fresh line.
  key << "korvel optimised model " << ENTRY_FORMAT << "\n"
      << "made by korvel_core " << common::release() << "\n"
      << "model " << name << " digest " << digest << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec << " inode " << st.st_ino << "\n"
      << "onnx runtime " << runtime::onnxruntime_version() << "\n"
      << "stft kernel " << runtime::stft::KERNEL_VERSION << "\n"
      << "cpu " << runtime::cpu_kind() << "\n";
  return key.str();
}

std::string cpu_prefix() { return common::sha256_hex(runtime::cpu_kind()).substr(0, 8); }

// The name carries just 16 digits of the key's digest, which is why readers compare the whole key
// and don't rely on the name.
std::string entry_name(const std::string& key) { return cpu_prefix() + "-" + common::sha256_hex(key).substr(0, 16); }

fs::path refusal_of(const fs::path& entry) { return entry.parent_path() / (entry.filename().string() + ".refused"); }

void stamp_use(const fs::path& path) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  const auto last = fs::last_write_time(path, ec);
  // A time in the future gives a negative difference and is left alone.
  if (!ec && now - last > USE_STAMP_EVERY) fs::last_write_time(path, now, ec);
}

std::optional<std::string> refusal(const fs::path& entry, const std::string& key) {
  std::string text;
  try {
    text = read_small(refusal_of(entry));
  } catch (const Unusable&) {
    return std::nullopt;  // none, or not ours: the copy is tried again
  }
  // A text shorter than the key compares unequal as well, so substr below can't start past its
  // end.
  if (text.compare(0, key.size(), key) != 0) return std::nullopt;
  std::string why = text.substr(key.size());
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why.empty() ? std::string("refused earlier") : why;
}

std::string use_line(const EntryUse& use, double packing_moves) {
  // The shortest form of a double takes at most 24 characters, so this buffer can't run out.
  std::array<char, 32> moves{};
  const auto end = std::to_chars(moves.data(), moves.data() + moves.size(), packing_moves).ptr;
  return std::string("prepack ") + (use.always_prepack ? "always " : "as-asked ") + std::string(moves.data(), end) +
         "\n";
}

namespace {

std::optional<EntryUse> parse_use_line(const std::string& line) {
  for (const bool always : {true, false}) {
    // The number after the word is not parsed.
    if (line.starts_with(always ? "prepack always " : "prepack as-asked ")) return EntryUse{always};
  }
  return std::nullopt;
}

}  // namespace

CheckedEntry check_entry(const fs::path& entry, const std::string& key) {
  const std::string record = read_small(entry / kRecordName);
  if (record.compare(0, key.size(), key) != 0) throw Unusable("entry " + entry.string() + " was made for another key");
  const auto damaged = [&] { return Unusable("entry " + entry.string() + " has a damaged record"); };
  std::istringstream lines(record.substr(key.size()));
  std::string line;
  auto files = std::make_shared<MappedCopy>();
  bool has_weights = false;
  std::optional<EntryUse> use;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word, name, kind, digest;
    std::uint64_t size = 0;
    if (const auto parsed = parse_use_line(line)) {
      use = parsed;
      continue;
    }
    // Accepting just these two names also keeps the path built below inside the entry's folder.
    if (!(fields >> word >> name >> size >> kind >> digest) || word != "file" || kind != "xxh3-128" ||
        (name != GRAPH_NAME && name != WEIGHTS_NAME)) {
      throw damaged();
    }
    const RegularFile file = open_regular(entry / name, limit_of(name.c_str()));
    if (file.size != size) throw Unusable("entry " + entry.string() + " is cut short or damaged");
    auto mapped = MappedFile::of(file, entry / name);
    if (digest_bytes(mapped->bytes()) != digest) throw Unusable("entry " + entry.string() + " is cut short or damaged");
    if (name == GRAPH_NAME) {
      files->graph = std::move(mapped);
    } else {
      // The weights' mapping ends with this pass of the loop; device and inode stay, so that
      // still_names can later tell whether the name still stands for the file digested here.
      files->weights = {file.device, file.inode};
      files->weights_size = size;
      has_weights = true;
    }
  }
  // The lines may come in any order, but both files and the prepack line must be there; a record
  // holding the key alone ends here.
  if (!files->graph || !has_weights || !use) throw damaged();
  return {std::move(files), *use};
}

}  // namespace korvel::model::copy
