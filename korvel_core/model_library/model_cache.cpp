#include "model_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "atomic_write.hpp"
#include "file_descriptor.hpp"
#include "read_file.hpp"
#include "sha256.hpp"
#include "stft.hpp"
#include "temp_file.hpp"

namespace fs = std::filesystem;

namespace korvel::model {
namespace {

// Raise with any change to what an entry holds or how it is made.
constexpr int kEntryFormat = 1;
constexpr const char* kGraphName = "model.onnx";
constexpr const char* kWeightsName = "weights.bin";
constexpr const char* kRecordName = "entry.txt";
// Files up to this size are digested whole when an entry is checked; of a
// larger one, 256 blocks spread over it and its end. Digesting 900 MB at every
// start would cost more than the load the cache saves, and what the cache
// guards against (a copy cut short, overwritten or from elsewhere) changes
// far more than a few scattered bytes.
constexpr std::uint64_t kWholeDigestLimit = std::uint64_t{64} << 20;
constexpr std::uint64_t kSampleBlocks = 256;
constexpr std::uint64_t kBlock = 4096;

// Why the optimised copy can't be used; becomes the note.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using common::errno_text;

// "<size> <kind> <digest>" of one file of an entry.
std::string describe_file(const fs::path& file) {
  const common::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) throw Unusable(file.string() + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool whole = size <= kWholeDigestLimit;
  std::vector<std::uint64_t> offsets;
  if (whole) {
    for (std::uint64_t at = 0; at < size; at += kBlock) offsets.push_back(at);
  } else {
    for (std::uint64_t i = 0; i < kSampleBlocks; ++i) offsets.push_back(size / kSampleBlocks * i);
    offsets.push_back(size - kBlock);
  }
  Sha256 sha;
  std::vector<char> block(kBlock);
  for (const std::uint64_t at : offsets) {
    const std::size_t want = static_cast<std::size_t>(std::min(kBlock, size - at));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd.get(), block.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Unusable("cannot read " + file.string() + ": " + (n < 0 ? errno_text(errno) : "cut short"));
      got += static_cast<std::size_t>(n);
    }
    sha.add(block.data(), want);
  }
  return std::to_string(size) + (whole ? " sha256 " : " sha256-of-samples ") + sha.hex();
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
      << "model " << name << " digest " << digest << " size " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec << " inode " << st.st_ino << "\n"
      << "onnx runtime " << runtime::onnxruntime_version() << "\n"
      << "stft kernel " << runtime::stft::kKernelVersion << "\n"
      << "cpu " << runtime::cpu_kind() << "\n";
  return key.str();
}

std::string cpu_prefix() { return sha256_of(runtime::cpu_kind()).substr(0, 8); }

std::string entry_name(const std::string& key) { return cpu_prefix() + "-" + sha256_of(key).substr(0, 16); }

std::string record_text(const fs::path& folder, const std::string& key) {
  std::string text = key;
  for (const char* name : {kGraphName, kWeightsName}) {
    const fs::path file = folder / name;
    text += std::string("file ") + name + " " + (fs::exists(file) ? describe_file(file) : "absent") + "\n";
  }
  return text;
}

// Throws Unusable unless `entry` is a complete entry made for `key`.
void check_entry(const fs::path& entry, const std::string& key) {
  std::string record;
  try {
    record = common::read_file(entry / kRecordName);
  } catch (const std::system_error& e) {
    throw Unusable(e.code() == std::errc::no_such_file_or_directory ? "no entry" : e.what());
  }
  if (record.compare(0, key.size(), key) != 0) throw Unusable("entry " + entry.string() + " was made for another key");
  if (record != record_text(entry, key)) throw Unusable("entry " + entry.string() + " is cut short or damaged");
}

// An exclusive flock on `<cache>/.lock` while the entry is checked or made.
common::FileLock build_lock(const fs::path& cache) {
  try {
    return common::FileLock(cache / ".lock", {});
  } catch (const fs::filesystem_error& e) {
    throw Unusable(e.what());
  }
}

runtime::SessionOptions mapped(runtime::SessionOptions options, const fs::path& model) {
  options.optimised = true;
  options.named_as = model;
  options.save_optimised_to.clear();
  return options;
}

// With the lock held: what other processes left (builds cut short, replaced
// entries) and this CPU kind's other entries go.
void remove_leftovers(const fs::path& cache, const std::string& keep) {
  const std::string prefix = cpu_prefix() + "-";
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if ((name.starts_with(".") && name != "." && name != "..") || (name.starts_with(prefix) && name != keep)) {
      gone.push_back(it->path());
    }
  }
  for (const auto& path : gone) fs::remove_all(path, ec);  // best effort: a leftover only costs disk
}

class TemporaryFolder {
 public:
  TemporaryFolder(const fs::path& cache, const std::string& entry) {
    std::string name = (cache / ("." + entry + "." + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
      throw Unusable("cannot create a folder in " + cache.string() + ": " + errno_text(errno));
    path_ = name;
  }
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// With the lock held: makes the entry and opens the model through it.
std::unique_ptr<runtime::Session> build_entry(const fs::path& model, const fs::path& cache, const std::string& key,
                                              const runtime::SessionOptions& options) {
  const std::string name = entry_name(key);
  const fs::path entry = cache / name;
  remove_leftovers(cache, name);
  TemporaryFolder temp(cache, name);
  {
    runtime::SessionOptions saving = options;
    saving.save_optimised_to = temp.path() / kGraphName;
    saving.optimised_weights_name = kWeightsName;
    try {
      runtime::Session building(model, saving);
    } catch (const runtime::Error& e) {
      throw Unusable(std::string("the optimised copy could not be made: ") + e.what());
    }
  }
  try {
    common::write_file_atomically(temp.path() / kRecordName, record_text(temp.path(), key));
  } catch (const fs::filesystem_error& e) {
    throw Unusable(e.what());
  }
  // Opened before it takes its name, so that a copy ONNX Runtime can't load
  // (cut short by a full disk, say) is never offered to others.
  std::unique_ptr<runtime::Session> session;
  try {
    session = std::make_unique<runtime::Session>(temp.path() / kGraphName, mapped(options, model));
  } catch (const runtime::Error& e) {
    throw Unusable(std::string("the optimised copy does not load: ") + e.what());
  }
  // Durable before it takes its name: after a power cut, a record must never
  // stand beside weights that were cut short.
  for (const char* file : {kGraphName, kWeightsName}) common::sync_path(temp.path() / file);
  common::sync_path(temp.path());
  std::error_code ec;
  // mkdtemp made it private; the entry is as readable as the models beside it.
  fs::permissions(temp.path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (fs::exists(entry, ec)) {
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
  common::sync_path(cache);
  return session;
}

}  // namespace

fs::path cache_entry(const fs::path& model, const fs::path& cache) { return cache / entry_name(key_text(model)); }

OpenedModel open_through_cache(const fs::path& model, const fs::path& cache, const runtime::SessionOptions& options) {
  OpenedModel opened;
  try {
    const std::string key = key_text(model);
    const fs::path entry = cache / entry_name(key);
    // A missing, damaged or foreign entry is made or remade below, under the lock.
    const auto open_entry = [&] {
      try {
        check_entry(entry, key);
        opened.session = std::make_unique<runtime::Session>(entry / kGraphName, mapped(options, model));
        return true;
      } catch (const Unusable&) {
      } catch (const runtime::Error&) {
      }
      return false;
    };
    if (open_entry()) return opened;
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) throw Unusable("cannot create " + cache.string() + ": " + ec.message());
    const common::FileLock lock = build_lock(cache);
    // Another process may have made it while this one waited.
    if (open_entry()) return opened;
    opened.session = build_entry(model, cache, key, options);
    opened.built = true;
    return opened;
  } catch (const std::exception& e) {  // Unusable, or a file system error
    opened.note = std::string("the optimised copy of ") + model.string() + " was not used (" + e.what() +
                  "), so the model was loaded as it is";
  }
  opened.session = std::make_unique<runtime::Session>(model, options);
  return opened;
}

}  // namespace korvel::model
