// Optimised copies of a model, so that a process starts at the cost of
// mapping the weights rather than of parsing, optimising and pre-packing them.
//
//   auto opened = open_through_cache(model, app_data / "korvel-cache" / "acoustic-v3.0", options);
//   if (opened.note) log.warning(*opened.note);   // the copy could not be used; loaded as it is
//
// A copy is one entry folder: the optimised graph (`model.onnx`), its weights
// and pre-packed weights page-aligned in `weights.bin`, which ONNX Runtime maps
// and processes share through the page cache, and `entry.txt`, which records
// the key and the sizes and digests of both files. The key covers what can
// make a copy wrong: the source model (its published digest when its name
// carries one, its size, modification time and inode), ONNX Runtime's version,
// our STFT kernel's version and the CPU features that choose kernels and
// layouts. Entries are named by the CPU kind and a digest of the key:
//
//   <cache>/.lock                              held while an entry is built
//   <cache>/<cpu>-<key>/                        complete entries only
//   <cache>/.<cpu>-<key>.<pid>-<random>.tmp/    an entry being built
//
// An entry is built once, under the lock, in a temporary folder that is
// renamed into place whole, and never changed afterwards: a mapped file that
// shrank would kill its readers. It is checked before it is mapped (key,
// sizes, digests); one that fails is rebuilt. A build removes the other
// entries of its CPU kind (another ONNX Runtime, another model), so the cache
// holds one copy per CPU kind. Any failure of the cache (a folder that can't
// be written, a full disk, no locks, a failed build) leaves the model loaded
// as it is, with the reason in `note`.
//
// Safe to call from several threads and processes at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime.hpp"

namespace korvel::model {

struct OpenedModel {
  std::unique_ptr<runtime::Session> session;
  // Set when the optimised copy was not used, saying why, in one line.
  std::optional<std::string> note;
  bool built = false;  // this call made the entry
};

// Opens `model` through its optimised copy under `cache`. Throws
// runtime::Error only when the model itself can't be loaded.
OpenedModel open_through_cache(const std::filesystem::path& model, const std::filesystem::path& cache,
                               const runtime::SessionOptions& options);

// The entry folder `open_through_cache` uses for `model` on this machine.
std::filesystem::path cache_entry(const std::filesystem::path& model, const std::filesystem::path& cache);

}  // namespace korvel::model
