#include "model_cache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "atomic_write.hpp"
#include "copy_proof.hpp"
#include "exclusive_file.hpp"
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
constexpr int kEntryFormat = 3;
constexpr const char* kGraphName = "model.onnx";
constexpr const char* kWeightsName = "weights.bin";
constexpr const char* kRecordName = "entry.txt";
// Sizes beyond which an entry's files can't be ours: a record is a few
// lines; protobuf can't hold a graph of 2 GiB.
constexpr std::uint64_t kRecordLimit = 64 * 1024;
constexpr std::uint64_t kGraphLimit = std::uint64_t{2} << 30;
// A proof runs the model a few times; far longer means it hangs.
constexpr std::chrono::seconds kProofLimit{300};
// Where pre-packed weights move any output of the model further than this,
// sessions on its copy always pre-pack: the setting that makes a start faster
// must not change detections. Float rounding stays far below it.
constexpr double kPackingTolerance = 1e-5;
// The copies of other keys (another release of this library sharing the
// cache, another model) that a build leaves, and for how long one may go
// unused before a build removes it anyway.
constexpr std::size_t kOtherEntriesKept = 2;
constexpr std::size_t kOtherRefusalsKept = 8;
constexpr auto kUnusedFor = std::chrono::days(14);
// A use is stamped on an entry at most this often.
constexpr auto kUseStampEvery = std::chrono::hours(1);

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
  dev_t device = 0;
  ino_t inode = 0;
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
  return {std::move(fd), size, st.st_dev, st.st_ino};
}

// A file mapped read-only, whole; unmapped with the last owner.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
  }
  static std::shared_ptr<const MappedFile> of(const RegularFile& file, const fs::path& path) {
    auto mapped = std::make_shared<MappedFile>();
    if (file.size == 0) return mapped;
    if (file.size > SIZE_MAX) throw Unusable("cannot map " + path.string() + ": too large");
    void* address = ::mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_SHARED, file.fd.get(), 0);
    if (address == MAP_FAILED) throw Unusable("cannot map " + path.string() + ": " + errno_text(errno));
    mapped->address_ = address;
    mapped->size_ = static_cast<std::size_t>(file.size);
    return mapped;
  }
  std::span<const char> bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// Which file a name stood for when it was checked.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Whether `name`, not followed if a link, is still the file `id`.
bool still_names(const fs::path& name, const FileId& id) {
  struct stat st{};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == id;
}

// An entry as it was checked: its graph stays mapped, and ONNX Runtime
// parses those bytes rather than opening the graph again. Its weights are
// mapped by ONNX Runtime itself (given them in memory, it would copy them
// all, 0.5 GB more per process for the published model), from the file that
// was checked: the name must stand for that file before and after the load.
// A file cut short while it is mapped still ends its readers (SIGBUS); only
// someone who can write the cache can do that.
struct MappedCopy {
  std::shared_ptr<const MappedFile> graph;
  FileId weights;
  std::uint64_t weights_size = 0;
};

// XXH3-128 of all of `bytes`. Every byte counts: a bit flipped anywhere in
// the weights changes detections. Large files are digested in slices on two
// threads, and the slices' digests are digested in order; the weights of the
// published model take about 0.1 s this way from the page cache.
std::string digest_bytes(std::span<const char> bytes) {
  constexpr std::size_t kSlice = std::size_t{64} << 20;
  const std::size_t slices = std::max<std::size_t>(1, (bytes.size() + kSlice - 1) / kSlice);
  std::vector<XXH128_hash_t> digests(slices);
  const auto digest_slices = [&](std::size_t first, std::size_t step) {
    for (std::size_t s = first; s < slices; s += step) {
      const std::size_t at = std::min(bytes.size(), s * kSlice);
      digests[s] = XXH3_128bits(bytes.data() + at, std::min(kSlice, bytes.size() - at));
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
  digest_slices(0, helper.joinable() ? 2 : 1);
  if (helper.joinable()) helper.join();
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

// "file <name> <size> xxh3-128 <digest>" of one mapped file of an entry.
std::string file_line(const char* name, const MappedFile& file) {
  return std::string("file ") + name + " " + std::to_string(file.bytes().size()) + " xxh3-128 " +
         digest_bytes(file.bytes()) + "\n";
}

std::shared_ptr<const MappedFile> map_regular(const fs::path& file, std::uint64_t limit) {
  return MappedFile::of(open_regular(file, limit), file);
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
  const ssize_t n = common::pread_all(f.fd.get(), text.data(), text.size(), 0);
  if (n < 0) throw Unusable("cannot read " + file.string() + ": " + errno_text(errno));
  if (static_cast<std::size_t>(n) != text.size()) throw Unusable("cannot read " + file.string() + ": cut short");
  return text;
}

// Marks `path` as used now, at most once per kUseStampEvery, so that builds
// of other keys know what is still in use. Best effort: an entry of a cache
// this process can't write is kept by the processes that can.
void stamp_use(const fs::path& path) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  const auto last = fs::last_write_time(path, ec);
  if (!ec && now - last > kUseStampEvery) fs::last_write_time(path, now, ec);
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

// What an entry's record says beside its files' digests.
struct EntryUse {
  bool always_prepack = false;  // pre-packing moves the model's outputs
};

// "prepack always|as-asked <how far packing moved the outputs>"; the figure
// is for people reading the record.
std::string use_line(const EntryUse& use, double packing_moves) {
  std::array<char, 32> moves{};
  const auto end = std::to_chars(moves.data(), moves.data() + moves.size(), packing_moves).ptr;
  return std::string("prepack ") + (use.always_prepack ? "always " : "as-asked ") + std::string(moves.data(), end) +
         "\n";
}

std::optional<EntryUse> parse_use_line(const std::string& line) {
  for (const bool always : {true, false}) {
    if (line.starts_with(always ? "prepack always " : "prepack as-asked ")) return EntryUse{always};
  }
  return std::nullopt;
}

struct CheckedEntry {
  std::shared_ptr<const MappedCopy> files;
  EntryUse use;
};

// Throws Unusable unless `entry` is a complete entry made for `key`; its
// files stay mapped as they were checked. Sizes are compared before
// anything is digested, so a file swapped for a huge one costs nothing.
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
    if (!(fields >> word >> name >> size >> kind >> digest) || word != "file" || kind != "xxh3-128" ||
        (name != kGraphName && name != kWeightsName)) {
      throw damaged();
    }
    const RegularFile file = open_regular(entry / name, limit_of(name.c_str()));
    if (file.size != size) throw Unusable("entry " + entry.string() + " is cut short or damaged");
    auto mapped = MappedFile::of(file, entry / name);
    if (digest_bytes(mapped->bytes()) != digest) throw Unusable("entry " + entry.string() + " is cut short or damaged");
    if (name == kGraphName) {
      files->graph = std::move(mapped);
    } else {
      files->weights = {file.device, file.inode};
      files->weights_size = size;
      has_weights = true;
    }
  }
  if (!files->graph || !has_weights || !use) throw damaged();
  return {std::move(files), *use};
}

// Entries this process has checked, by folder, with their mappings: a
// session made later for another setting runs the bytes that were checked,
// whatever has been put under the entry's names since. One per cache, the
// last checked: a mapping held keeps the disk space of an entry that another
// process has since removed.
class CheckedEntries {
 public:
  void remember(const fs::path& entry, const CheckedEntry& checked) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return e.first.parent_path() == entry.parent_path(); });
    entries_[entry] = checked;
  }
  std::optional<CheckedEntry> find(const fs::path& entry) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find(entry);
    return it == entries_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<fs::path, CheckedEntry> entries_;
};

CheckedEntries& checked_entries() {
  static CheckedEntries entries;
  return entries;
}

// Keys whose proof could not decide in this process, with why: proving
// again would take as long and most likely end the same way (a time limit),
// so the process goes on without the copy; the next process tries again.
class UndecidedKeys {
 public:
  void add(const std::string& key, const std::string& why) {
    const std::lock_guard lock(mutex_);
    keys_.emplace(key, why);
  }
  std::optional<std::string> find(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    return it == keys_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

UndecidedKeys& undecided_keys() {
  static UndecidedKeys keys;
  return keys;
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
// entries) goes, and of this CPU kind's entries and refusals for other keys
// (another release sharing the cache, another model) only the most recently
// used few stay, and only while they are in use.
void remove_leftovers(const fs::path& cache, const std::string& keep) {
  const std::string prefix = cpu_prefix() + "-";
  const std::string keep_refusal = keep + ".refused";
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  std::vector<fs::path> gone;
  using Used = std::pair<fs::file_time_type, fs::path>;
  std::vector<Used> entries, refusals;
  for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_symlink(ec)) continue;
    const bool folder = it->is_directory(ec);
    if (folder && name.starts_with(".") && name != "." && name != "..") {
      gone.push_back(it->path());
      continue;
    }
    if (!name.starts_with(prefix) || name == keep || name == keep_refusal) continue;
    std::error_code time_ec;
    const auto used = fs::last_write_time(it->path(), time_ec);
    if (folder) entries.emplace_back(time_ec ? fs::file_time_type::min() : used, it->path());
    if (!folder && name.ends_with(".refused"))
      refusals.emplace_back(time_ec ? fs::file_time_type::min() : used, it->path());
  }
  for (auto [list, kept] : {std::pair{&entries, kOtherEntriesKept}, std::pair{&refusals, kOtherRefusalsKept}}) {
    std::sort(list->begin(), list->end(), [](const Used& a, const Used& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i >= kept || now - (*list)[i].first > kUnusedFor) gone.push_back((*list)[i].second);
    }
  }
  for (const auto& path : gone) fs::remove_all(path, ec);  // best effort: a leftover only costs disk
}

void sync_or_throw(const fs::path& path) {
  // A record must never stand beside weights that didn't reach the disk.
  if (!common::sync_path(path)) throw Unusable("cannot sync " + path.string() + ": " + errno_text(errno));
}

// A file of the private folder being built, synced.
void write_new_file(const fs::path& file, const std::string& text) {
  fs::path created;
  const FileDescriptor fd =
      common::create_new_file(file.parent_path(), [&] { return file.filename().string(); }, created, 0644);
  if (!fd) throw Unusable("cannot write " + file.string() + ": " + errno_text(errno));
  if (const int error = common::write_all(fd.get(), text)) {
    throw Unusable("cannot write " + file.string() + ": " + errno_text(error));
  }
  if (::fsync(fd.get()) != 0) throw Unusable("cannot write " + file.string() + ": " + errno_text(errno));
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

// A write past the file-size limit (ulimit -f) must fail with EFBIG, so that
// the copy is found unusable and the job goes on without it, rather than end
// the process. A process that handles the signal itself keeps its handler.
void ignore_file_size_signal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now{};
    if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) std::signal(SIGXFSZ, SIG_IGN);
  });
}

// With the lock held: makes the entry, proves it and gives it its name. An
// entry that fails its proof is never published; its refusal is recorded.
// Returns the entry as proven, still mapped.
CheckedEntry build_entry(const fs::path& model, const fs::path& cache, const std::string& key,
                         const runtime::SessionOptions& options, std::int64_t window_samples) {
  const std::string name = entry_name(key);
  const fs::path entry = cache / name;
  remove_leftovers(cache, name);
  ignore_file_size_signal();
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
  if (!fs::exists(temp.path() / kWeightsName)) write_new_file(temp.path() / kWeightsName, {});
  for (const char* file : {kGraphName, kWeightsName}) sync_or_throw(temp.path() / file);
  // Mapped once: what the record's digests say and what the proof runs are
  // the same bytes that this process then runs.
  CheckedEntry built;
  auto files = std::make_shared<MappedCopy>();
  files->graph = map_regular(temp.path() / kGraphName, kGraphLimit);
  std::string file_lines = file_line(kGraphName, *files->graph);
  {
    const RegularFile weights = open_regular(temp.path() / kWeightsName, UINT64_MAX);
    file_lines += file_line(kWeightsName, *MappedFile::of(weights, temp.path() / kWeightsName));
    files->weights = {weights.device, weights.inode};
    files->weights_size = weights.size;
  }
  built.files = files;

  const runtime::ModelInMemory proven{files->graph->bytes(), temp.path(), files};
  const ProofVerdict verdict = prove_copy({model, proven, options, window_samples}, kProofLimit);
  if (verdict.outcome == ProofVerdict::Outcome::refused) {
    record_refusal(entry, key, verdict.why);
    throw Unusable("the optimised copy was refused: " + verdict.why);
  }
  if (verdict.outcome == ProofVerdict::Outcome::undecided) {
    undecided_keys().add(key, verdict.why);
    throw Unusable("the optimised copy could not be proven: " + verdict.why);
  }
  built.use.always_prepack = !(verdict.packing_moves <= kPackingTolerance);  // NaN too
  write_new_file(temp.path() / kRecordName, key + file_lines + use_line(built.use, verdict.packing_moves));
  sync_or_throw(temp.path());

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
  return built;
}

}  // namespace

fs::path cache_entry(const fs::path& model, const fs::path& cache) { return cache / entry_name(key_text(model)); }

OpenedModel open_through_cache(const fs::path& model, const fs::path& cache, const runtime::SessionOptions& options,
                               std::int64_t window_samples, const fs::path& checked_entry) {
  OpenedModel opened;
  try {
    const std::string key = key_text(model);
    const fs::path entry = cache / entry_name(key);
    const auto open_checked = [&](const CheckedEntry& checked) {
      runtime::SessionOptions loading = copy_loading(options, model);
      // Where pre-packing moves the model's outputs, the copy always
      // pre-packs, as the model loaded as it is does.
      if (checked.use.always_prepack) loading.prepack_weights = true;
      const fs::path weights = entry / kWeightsName;
      const auto changed = [&] { return Unusable(weights.string() + " has changed since it was checked"); };
      if (!still_names(weights, checked.files->weights)) throw changed();
      auto session = std::make_unique<runtime::Session>(
          runtime::ModelInMemory{checked.files->graph->bytes(), entry, checked.files}, loading);
      if (!still_names(weights, checked.files->weights)) throw changed();
      opened.session = std::move(session);
      opened.entry = entry;
      checked_entries().remember(entry, checked);
      stamp_use(entry);
    };
    // A missing, damaged or foreign entry is made or remade below, under the lock.
    const auto open_entry = [&] {
      try {
        if (const auto checked = entry == checked_entry ? checked_entries().find(entry) : std::nullopt) {
          try {
            open_checked(*checked);
            return true;
          } catch (const Unusable&) {
            // changed since: checked again below
          }
        }
        open_checked(check_entry(entry, key));
        return true;
      } catch (const Unusable&) {
      } catch (const runtime::Error&) {
      }
      return false;
    };
    const auto refused = [&] {
      if (const auto why = refusal(entry, key)) {
        stamp_use(refusal_of(entry));
        throw Unusable("the optimised copy was refused earlier: " + *why);
      }
    };
    const auto undecided = [&] {
      if (const auto why = undecided_keys().find(key))
        throw Unusable("the optimised copy could not be proven: " + *why);
    };
    refused();
    if (open_entry()) return opened;
    undecided();
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) throw Unusable("cannot create " + cache.string() + ": " + ec.message());
    const common::FileLock lock = build_lock(cache);
    // Another process may have made or refused it while this one waited.
    refused();
    if (open_entry()) return opened;
    undecided();
    const CheckedEntry built = build_entry(model, cache, key, options, window_samples);
    opened.built = true;
    try {
      open_checked(built);
    } catch (const runtime::Error& e) {
      throw Unusable(std::string("the optimised copy does not load after it was made: ") + e.what());
    }
    return opened;
  } catch (const std::exception& e) {  // Unusable, or a file system error
    opened.note = std::string("the optimised copy of ") + model.string() + " was not used (" + e.what() +
                  "), so the model was loaded as it is";
  }
  // As the model is loaded without a cache: pre-packed, whatever the setting,
  // since for some graphs the unpacked kernels compute differently.
  runtime::SessionOptions plain = options;
  plain.prepack_weights = true;
  opened.session = std::make_unique<runtime::Session>(model, plain);
  return opened;
}

}  // namespace korvel::model
