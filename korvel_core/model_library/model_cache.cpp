#include "model_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_write.hpp"
#include "copy_proof.hpp"
#include "file_descriptor.hpp"
#include "file_lock.hpp"
#include "posix_io.hpp"
#include "sha256.hpp"
#include "stft.hpp"
#include "temp_file.hpp"

namespace fs = std::filesystem;

namespace korvel::model {
namespace {

// Raise with any change to what an entry holds or how it is made.
constexpr int kEntryFormat = 2;
constexpr const char* kGraphName = "model.onnx";
constexpr const char* kWeightsName = "weights.bin";
constexpr const char* kRecordName = "entry.txt";
// Sizes beyond which an entry's files can't be ours: a record is a few
// lines; protobuf can't hold a graph of 2 GiB.
constexpr std::uint64_t kRecordLimit = 64 * 1024;
constexpr std::uint64_t kGraphLimit = std::uint64_t{2} << 30;
// A proof runs the model a few times; far longer means it hangs.
constexpr std::chrono::seconds kProofLimit{300};

using common::errno_text;
using common::FileDescriptor;

// Why the optimised copy can't be used; becomes the note.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An entry's file, opened so that nothing planted in its place can block the
// caller or feed it without end: no link is followed, a FIFO or device is
// opened without waiting and then refused, and the size is checked before
// anything is read.
struct RegularFile {
  FileDescriptor fd;
  std::uint64_t size = 0;
};

RegularFile open_regular(const fs::path& file, std::uint64_t limit) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) throw Unusable(file.string() + " is missing");
    throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw Unusable(file.string() + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) throw Unusable(file.string() + " is larger than such a file can be");
  return {std::move(fd), size};
}

void read_exactly(int fd, char* into, std::size_t want, std::uint64_t at, const fs::path& file) {
  const ssize_t n = common::pread_all(fd, into, want, static_cast<off_t>(at));
  if (n < 0) throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  if (static_cast<std::size_t>(n) != want) throw Unusable("cannot read " + file.string() + ": cut short");
}

// XXH3-128 of the whole file. Every byte counts: a bit flipped anywhere in
// the weights changes detections. Large files are read in slices on two
// threads, and the slices' digests are digested in order; the weights of the
// published model take about 0.1 s this way from the page cache.
std::string digest_file(const RegularFile& file, const fs::path& path) {
  constexpr std::uint64_t kSlice = std::uint64_t{64} << 20;
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const std::uint64_t slices = std::max<std::uint64_t>(1, (file.size + kSlice - 1) / kSlice);
  std::vector<XXH128_hash_t> digests(slices);
  std::vector<std::string> failures(slices);
  const auto digest_slices = [&](std::uint64_t first, std::uint64_t step) {
    std::vector<char> chunk(kChunk);
    for (std::uint64_t s = first; s < slices; s += step) {
      try {
        XXH3_state_t state;
        XXH3_128bits_reset(&state);
        const std::uint64_t end = std::min(file.size, (s + 1) * kSlice);
        for (std::uint64_t at = s * kSlice; at < end; at += kChunk) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - at));
          read_exactly(file.fd.get(), chunk.data(), want, at, path);
          XXH3_128bits_update(&state, chunk.data(), want);
        }
        digests[s] = XXH3_128bits_digest(&state);
      } catch (const std::exception& e) {
        failures[s] = e.what();
      }
    }
  };
  if (slices > 1) {
    std::jthread helper(digest_slices, 1, 2);
    digest_slices(0, 2);
  } else {
    digest_slices(0, 1);
  }
  for (const auto& failure : failures) {
    if (!failure.empty()) throw Unusable(failure);
  }
  const XXH128_hash_t whole = XXH3_128bits(digests.data(), digests.size() * sizeof(XXH128_hash_t));
  std::string hex(32, '0');
  for (const auto& [half, at] : {std::pair{whole.high64, 0}, std::pair{whole.low64, 16}}) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + 16, half, 16).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    hex.replace(static_cast<std::size_t>(at) + 16 - length, length, digits, length);
  }
  return hex;
}

std::uint64_t limit_of(const char* name) { return std::strcmp(name, kGraphName) == 0 ? kGraphLimit : UINT64_MAX; }

// "file <name> <size> xxh3-128 <digest>" of one file of an entry.
std::string file_line(const fs::path& folder, const char* name) {
  const RegularFile file = open_regular(folder / name, limit_of(name));
  return std::string("file ") + name + " " + std::to_string(file.size) + " xxh3-128 " +
         digest_file(file, folder / name) + "\n";
}

// Everything that can make a copy wrong for `model` on this machine, one
// item per line.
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
  static const std::regex kPublished(R"(-([0-9a-f]{12})\.onnx$)");
  const std::string digest = std::regex_search(name, match, kPublished) ? match[1].str() : "none";
  std::ostringstream key;
  key << "korvel optimised model " << kEntryFormat << "\n"
      << "made by korvel_core " << KORVEL_VERSION << "\n"
      << "model " << name << " digest " << digest << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec << " inode " << st.st_ino << "\n"
      << "onnx runtime " << runtime::onnxruntime_version() << "\n"
      << "stft kernel " << runtime::stft::kKernelVersion << "\n"
      << "cpu " << runtime::cpu_kind() << "\n";
  return key.str();
}

std::string cpu_prefix() { return common::sha256_hex(runtime::cpu_kind()).substr(0, 8); }

std::string entry_name(const std::string& key) { return cpu_prefix() + "-" + common::sha256_hex(key).substr(0, 16); }

// A copy that failed its proof is remembered beside where its entry would
// be, so that no later process builds it again for the same key.
fs::path refusal_of(const fs::path& entry) { return entry.parent_path() / (entry.filename().string() + ".refused"); }

std::string read_small(const fs::path& file) {
  const RegularFile f = open_regular(file, kRecordLimit);
  std::string text(static_cast<std::size_t>(f.size), '\0');
  read_exactly(f.fd.get(), text.data(), text.size(), 0, file);
  return text;
}

// Why an earlier process refused the copy for `key`, if one did.
std::optional<std::string> refusal(const fs::path& entry, const std::string& key) {
  std::string text;
  try {
    text = read_small(refusal_of(entry));
  } catch (const Unusable&) {
    return std::nullopt;  // none, or not ours: the copy is tried again
  }
  if (text.compare(0, key.size(), key) != 0) return std::nullopt;
  std::string why = text.substr(key.size());
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why.empty() ? std::string("refused earlier") : why;
}

// Throws Unusable unless `entry` is a complete entry made for `key`. Sizes
// are compared before anything is digested, so a file swapped for a huge
// one costs nothing.
void check_entry(const fs::path& entry, const std::string& key) {
  const std::string record = read_small(entry / kRecordName);
  if (record.compare(0, key.size(), key) != 0) throw Unusable("entry " + entry.string() + " was made for another key");
  std::istringstream lines(record.substr(key.size()));
  std::string line;
  int files = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word, name, kind, digest;
    std::uint64_t size = 0;
    if (!(fields >> word >> name >> size >> kind >> digest) || word != "file" || kind != "xxh3-128" ||
        (name != kGraphName && name != kWeightsName)) {
      throw Unusable("entry " + entry.string() + " has a damaged record");
    }
    const RegularFile file = open_regular(entry / name, limit_of(name.c_str()));
    if (file.size != size || digest_file(file, entry / name) != digest) {
      throw Unusable("entry " + entry.string() + " is cut short or damaged");
    }
    ++files;
  }
  if (files != 2) throw Unusable("entry " + entry.string() + " has a damaged record");
}

// An exclusive flock on `<cache>/.lock` while the entry is checked or made.
common::FileLock build_lock(const fs::path& cache) {
  try {
    return common::FileLock(cache / ".lock", {});
  } catch (const fs::filesystem_error& e) {
    throw Unusable(e.what());
  }
}

// With the lock held: what other processes left (builds cut short, replaced
// entries) and this CPU kind's other entries and refusals go.
void remove_leftovers(const fs::path& cache, const std::string& keep) {
  const std::string prefix = cpu_prefix() + "-";
  const std::string keep_refusal = keep + ".refused";
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_symlink(ec)) continue;
    const bool folder = it->is_directory(ec);
    const bool ours = name.starts_with(prefix) && name != keep && name != keep_refusal;
    if ((folder && name.starts_with(".") && name != "." && name != "..") ||
        (ours && (folder || name.ends_with(".refused")))) {
      gone.push_back(it->path());
    }
  }
  for (const auto& path : gone) fs::remove_all(path, ec);  // best effort: a leftover only costs disk
}

void sync_or_throw(const fs::path& path) {
  // A record must never stand beside weights that didn't reach the disk.
  if (!common::sync_path(path)) throw Unusable("cannot sync " + path.string() + ": " + errno_text(errno));
}

// The record, written into the private folder being built.
void write_record(const fs::path& file, const std::string& text) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) throw Unusable("cannot write " + file.string() + ": " + errno_text(errno));
  if (const int error = common::write_all(fd.get(), text)) {
    throw Unusable("cannot write " + file.string() + ": " + errno_text(error));
  }
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    throw Unusable("cannot write " + file.string() + ": " + errno_text(errno));
  }
}

// Synced, its folder (the cache) included, before it returns.
void record_refusal(const fs::path& entry, const std::string& key, const std::string& why) {
  try {
    common::write_file_atomically(refusal_of(entry), key + why + "\n");
  } catch (const fs::filesystem_error&) {
    // Unrecorded, the next process proves the copy again and refuses it again.
  }
}

// The folder an entry is made in, ".<entry>.<pid>-XXXXXX", until its rename.
common::TempFolder entry_folder(const fs::path& cache, const std::string& entry) {
  try {
    return common::TempFolder(cache, "." + entry + "." + std::to_string(::getpid()) + "-");
  } catch (const fs::filesystem_error& e) {
    throw Unusable("cannot create a folder in " + cache.string() + ": " + errno_text(e.code().value()));
  }
}

// With the lock held: makes the entry, proves it and gives it its name. An
// entry that fails its proof is never published; its refusal is recorded.
void build_entry(const fs::path& model, const fs::path& cache, const std::string& key,
                 const runtime::SessionOptions& options, std::int64_t window_samples) {
  const std::string name = entry_name(key);
  const fs::path entry = cache / name;
  remove_leftovers(cache, name);
  common::TempFolder temp = entry_folder(cache, name);
  {
    runtime::SessionOptions saving = options;
    saving.save_optimised_to = temp.path() / kGraphName;
    saving.optimised_weights_name = kWeightsName;
    // Packing would only cost time here: packed weights are not saved.
    saving.prepack_weights = false;
    try {
      runtime::Session building(model, saving);
    } catch (const runtime::Error& e) {
      throw Unusable(std::string("the optimised copy could not be made: ") + e.what());
    }
  }
  // A model whose initializers are all small has no weights file; an empty
  // one keeps every entry alike.
  if (!fs::exists(temp.path() / kWeightsName)) write_record(temp.path() / kWeightsName, {});
  for (const char* file : {kGraphName, kWeightsName}) sync_or_throw(temp.path() / file);
  write_record(temp.path() / kRecordName,
               key + file_line(temp.path(), kGraphName) + file_line(temp.path(), kWeightsName));
  sync_or_throw(temp.path());

  const ProofVerdict verdict = prove_copy({model, temp.path() / kGraphName, options, window_samples}, kProofLimit);
  if (verdict.outcome == ProofVerdict::Outcome::refused) {
    record_refusal(entry, key, verdict.why);
    throw Unusable("the optimised copy was refused: " + verdict.why);
  }
  if (verdict.outcome == ProofVerdict::Outcome::undecided) {
    throw Unusable("the optimised copy could not be proven: " + verdict.why);
  }

  std::error_code ec;
  // mkdtemp made it private; the entry is as readable as the models beside it.
  fs::permissions(temp.path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (fs::exists(fs::symlink_status(entry, ec))) {
    // A damaged entry: moved aside whole, then removed. Processes that
    // mapped its files keep them until they end.
    const fs::path aside = cache / ("." + name + "." + std::to_string(::getpid()) + "-old");
    fs::rename(entry, aside, ec);
    if (ec) throw Unusable("cannot replace " + entry.string() + ": " + ec.message());
    fs::remove_all(aside, ec);
  }
  fs::rename(temp.path(), entry, ec);
  if (ec) throw Unusable("cannot rename the optimised copy to " + entry.string() + ": " + ec.message());
  temp.release();
  sync_or_throw(cache);
}

}  // namespace

fs::path cache_entry(const fs::path& model, const fs::path& cache) { return cache / entry_name(key_text(model)); }

OpenedModel open_through_cache(const fs::path& model, const fs::path& cache, const runtime::SessionOptions& options,
                               std::int64_t window_samples, const fs::path& checked_entry) {
  OpenedModel opened;
  try {
    const std::string key = key_text(model);
    const fs::path entry = cache / entry_name(key);
    // A missing, damaged or foreign entry is made or remade below, under the lock.
    const auto open_entry = [&] {
      try {
        if (entry != checked_entry) check_entry(entry, key);
        opened.session = std::make_unique<runtime::Session>(entry / kGraphName, copy_loading(options, model));
        opened.entry = entry;
        return true;
      } catch (const Unusable&) {
      } catch (const runtime::Error&) {
      }
      return false;
    };
    const auto refused = [&] {
      if (const auto why = refusal(entry, key)) throw Unusable("the optimised copy was refused earlier: " + *why);
    };
    refused();
    if (open_entry()) return opened;
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) throw Unusable("cannot create " + cache.string() + ": " + ec.message());
    const common::FileLock lock = build_lock(cache);
    // Another process may have made or refused it while this one waited.
    refused();
    if (open_entry()) return opened;
    build_entry(model, cache, key, options, window_samples);
    opened.built = true;
    if (open_entry()) return opened;
    throw Unusable("the optimised copy does not load after it was made");
  } catch (const std::exception& e) {  // Unusable, or a file system error
    opened.note = std::string("the optimised copy of ") + model.string() + " was not used (" + e.what() +
                  "), so the model was loaded as it is";
  }
  opened.session = std::make_unique<runtime::Session>(model, options);
  return opened;
}

}  // namespace korvel::model
