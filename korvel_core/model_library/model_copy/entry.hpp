// One entry of the optimised copy (model_cache.hpp says what it holds): its
// key, its record (`entry.txt`: the key, each file's size and XXH3-128 digest,
// how sessions on it pre-pack) and the check of a whole entry against its
// record, which leaves its graph mapped as it was checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "model_library/model_copy/mapped_file.hpp"

namespace korvel::model::copy {

// Raise with any change to what an entry holds or how it is made.
constexpr int ENTRY_FORMAT = 3;
constexpr const char* GRAPH_NAME = "model.onnx";
constexpr const char* WEIGHTS_NAME = "weights.bin";
constexpr const char* kRecordName = "entry.txt";
// Sizes beyond which an entry's files can't be ours: a record is a few
// lines; protobuf can't hold a graph of 2 GiB.
constexpr std::uint64_t RECORD_LIMIT = 64 * 1024;
constexpr std::uint64_t GRAPH_LIMIT = std::uint64_t{2} << 30;
// A use is stamped on an entry at most this often.
constexpr auto USE_STAMP_EVERY = std::chrono::hours(1);

// Everything that can make a copy wrong for `model` on this machine, one
// item per line.
std::string key_text(const std::filesystem::path& model);
// The first part of every entry's name: entries of other CPU kinds sharing
// the cache are never this machine's to remove.
std::string cpu_prefix();
// "<cpu>-<digest of the key>".
std::string entry_name(const std::string& key);

// A copy that failed its proof is remembered beside where its entry would
// be, so that no later process builds it again for the same key.
std::filesystem::path refusal_of(const std::filesystem::path& entry);
// Why an earlier process refused the copy for `key`, if one did.
std::optional<std::string> refusal(const std::filesystem::path& entry, const std::string& key);

// Marks `path` as used now, at most once per USE_STAMP_EVERY, so that builds
// of other keys know what is still in use. Best effort: an entry of a cache
// this process can't write is kept by the processes that can.
void stamp_use(const std::filesystem::path& path);

// XXH3-128 of all of `bytes`, in hex.
std::string digest_bytes(std::span<const char> bytes);
// "file <name> <size> xxh3-128 <digest>" of one mapped file of an entry.
std::string file_line(const char* name, const MappedFile& file);

// What an entry's record says beside its files' digests.
struct EntryUse {
  bool always_prepack = false;  // pre-packing moves the model's outputs
};

// "prepack always|as-asked <how far packing moved the outputs>"; the figure
// is for people reading the record.
std::string use_line(const EntryUse& use, double packing_moves);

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

struct CheckedEntry {
  std::shared_ptr<const MappedCopy> files;
  EntryUse use;
};

// Throws Unusable unless `entry` is a complete entry made for `key`; its
// files stay mapped as they were checked. Sizes are compared before
// anything is digested, so a file swapped for a huge one costs nothing.
CheckedEntry check_entry(const std::filesystem::path& entry, const std::string& key);

}  // namespace korvel::model::copy
