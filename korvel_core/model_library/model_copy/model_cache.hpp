// Optimised copies of a model, so that a process starts at the cost of
// mapping the weights rather than of parsing and optimising the model.
//
//   auto opened = open_through_cache(model, app_data / "korvel-cache" / "acoustic-v3.0", options, 96000);
//   if (opened.note) report(*opened.note);   // the copy could not be used; loaded as it is
//
// A copy is one entry folder: the optimised graph (`model.onnx`) with its
// small initializers inside, its initializers over 1 MB in `weights.bin`,
// each page-aligned, which processes map and share through the page cache,
// and `entry.txt`, which records the key, the sizes and XXH3-128 digests of
// both files, and whether sessions on the copy must pre-pack their weights.
// Pre-packed weights are not kept: packing, where a setting wants it, happens
// at load as it does for the model itself. Kept, they would be mapped rather
// than held in each process's own memory, but ONNX Runtime packs every weight
// at load all the same (it finds the saved packed copy by a digest of its own
// packed result), so a start would cost no less time, and the entry would
// grow by the packed copy (350 MB for the published model), read and checked
// at every start (bench/run_prepack_bench.py).
// The key covers what can make a copy wrong: the source model (its published
// digest when its name carries one, its size, modification time and inode),
// this library's release, ONNX Runtime's version, our STFT kernel's version
// and the CPU features that choose kernels and layouts. Entries are named by
// the CPU kind and a digest of the key:
//
//   <cache>/.lock                              held while an entry is built
//   <cache>/<cpu>-<key>/                        complete, proven entries only
//   <cache>/<cpu>-<key>.refused                 the key's copy failed its proof
//   <cache>/.<cpu>-<key>.<pid>-<random>/        an entry being built
//
// An entry is built once, under the lock, in a temporary folder; every file
// is synced, then the copy is proven (copy_proof.hpp: run beside the model
// itself in a child process, with and without pre-packed weights, to the
// bit), and only then renamed into place whole. It is never changed
// afterwards: a mapped file that shrank would kill its readers. A copy that
// crashes, fails or differs in its proof is never published; its refusal is
// recorded under its key, so no later process tries again until the key
// changes. A proof that could not decide (its time limit, a hangup) records
// nothing and is not tried again by the same process. Where the proof finds
// that pre-packing moves the model's outputs by more than 1e-5, sessions on
// the copy always pre-pack, whatever the options ask, as the model loaded as
// it is does.
//
// Every start checks an entry before it runs: its files must be regular
// files (no link, FIFO or device) of the recorded sizes, and their whole
// contents must match the recorded digests (about 0.1 s for the published
// model's 541 MB from the page cache); one that fails is rebuilt. The graph
// is mapped once, checked, and ONNX Runtime parses those very bytes. The
// weights ONNX Runtime maps itself, so that processes share their pages
// (given them in memory, it would copy them all); the name `weights.bin` must
// stand for the checked file before and after the load, and a session made
// later for another setting checks that again, so a file swapped in after the
// check is never run. A file cut short while it is mapped still ends its
// readers (SIGBUS): only someone who can write the cache can do either.
//
// A build removes what builds cut short left, and keeps this CPU kind's
// entries of other keys (another release of this library sharing the cache,
// another model) while they are in use: the two most recently used, each
// until it has gone unused for 14 days. Any failure of the cache (a folder
// that can't be written, a full disk or a file-size limit, a failed sync, no
// locks, a failed build or proof) leaves the model loaded as it is, always
// with pre-packed weights, with the reason in `note`. A write past the
// file-size limit fails the build only in a program that ignores SIGXFSZ
// (bn3 does, at its start); elsewhere the signal ends the process.
//
// Safe to call from several threads and processes at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model_library/runtime/runtime.hpp"

namespace korvel::model {

struct OpenedModel {
  std::unique_ptr<runtime::Session> session;
  // Set when the optimised copy was not used, saying why, in one line.
  std::optional<std::string> note;
  bool built = false;  // this call made the entry
  // The entry the session maps, checked by this call; empty when the model
  // was loaded as it is.
  std::filesystem::path entry;
  // When this call made the entry: why the one there could not be used (it
  // was missing, damaged, made for another key, or failed to load), in one
  // line, for the run log.
  std::string built_because{};
};

// Opens `model` through its optimised copy under `cache`, with `options`
// (threads, pre-packing) applied at load as they would be to the model
// itself, except that pre-packing is on wherever it moves the model's
// outputs (see above). `window_samples` is the width of the model's first
// input ([batch, samples]), what the proof feeds it. Throws runtime::Error
// only when the model itself can't be loaded. An entry never changes once it
// has its name, so a process that opens it again for other options passes
// the `entry` of its earlier call as `checked_entry`: the session then runs
// the bytes this process mapped and checked then, and nothing is read again.
OpenedModel open_through_cache(const std::filesystem::path& model, const std::filesystem::path& cache,
                               const runtime::SessionOptions& options, std::int64_t window_samples,
                               const std::filesystem::path& checked_entry = {});

// The entry folder `open_through_cache` uses for `model` on this machine.
std::filesystem::path cache_entry(const std::filesystem::path& model, const std::filesystem::path& cache);

}  // namespace korvel::model
