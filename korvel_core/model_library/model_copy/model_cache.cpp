#include "model_library/model_copy/model_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/atomic_write.hpp"
#include "common/exclusive_file.hpp"
#include "common/file_descriptor.hpp"
#include "common/file_lock.hpp"
#include "common/posix_io.hpp"
#include "common/temp_file.hpp"
#include "model_library/model_copy/copy_proof.hpp"
#include "model_library/model_copy/entry.hpp"
#include "model_library/model_copy/mapped_file.hpp"
#include "model_library/model_copy/seen_entries.hpp"
#include "model_library/model_copy/sweep.hpp"

namespace fs = std::filesystem;

namespace korvel::model {
namespace {

using namespace copy;
using common::errno_text;
using common::FileDescriptor;

// A proof runs the model a few times; far longer means it hangs.
constexpr std::chrono::seconds PROOF_LIMIT{300};
// Where pre-packed weights move any output of the model further than this,
// sessions on its copy always pre-pack: the setting that makes a start faster
// must not change detections. Float rounding stays far below it.
constexpr double PACKING_TOLERANCE = 1e-5;

// An exclusive flock on `<cache>/.lock` while the entry is checked or made.
common::FileLock build_lock(const fs::path& cache) {
  try {
    return common::FileLock(cache / ".lock", {});
  } catch (const fs::filesystem_error& e) {
    throw Unusable(e.what());
  }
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

// With the lock held: makes the entry, proves it and gives it its name. An
// entry that fails its proof is never published; its refusal is recorded.
// Returns the entry as proven, still mapped.
CheckedEntry build_entry(const fs::path& model, const fs::path& cache, const std::string& key,
                         const runtime::SessionOptions& options, std::int64_t window_samples) {
  const std::string name = entry_name(key);
  const fs::path entry = cache / name;
  remove_leftovers(cache, name);
  common::TempFolder temp = entry_folder(cache, name);
  {
    runtime::SessionOptions saving = options;
    saving.save_optimised_to = temp.path() / GRAPH_NAME;
    saving.optimised_weights_name = WEIGHTS_NAME;
    // Packing would only cost time here: packed weights are not saved
    // (model_cache.hpp says why).
    saving.prepack_weights = false;
    try {
      runtime::Session building(model, saving);
    } catch (const runtime::Error& e) {
      throw Unusable(std::string("the optimised copy could not be made: ") + e.what());
    }
  }
  // A model whose initializers are all small has no weights file; an empty
  // one keeps every entry alike.
  if (!fs::exists(temp.path() / WEIGHTS_NAME)) write_new_file(temp.path() / WEIGHTS_NAME, {});
  for (const char* file : {GRAPH_NAME, WEIGHTS_NAME}) sync_or_throw(temp.path() / file);
  // Mapped once: what the record's digests say and what the proof runs are
  // the same bytes that this process then runs.
  CheckedEntry built;
  auto files = std::make_shared<MappedCopy>();
  files->graph = map_regular(temp.path() / GRAPH_NAME, GRAPH_LIMIT);
  std::string file_lines = file_line(GRAPH_NAME, *files->graph);
  {
    const RegularFile weights = open_regular(temp.path() / WEIGHTS_NAME, UINT64_MAX);
    file_lines += file_line(WEIGHTS_NAME, *MappedFile::of(weights, temp.path() / WEIGHTS_NAME));
    files->weights = {weights.device, weights.inode};
    files->weights_size = weights.size;
  }
  built.files = files;

  const runtime::ModelInMemory proven{files->graph->bytes(), temp.path(), files};
  const ProofVerdict verdict = prove_copy({model, proven, options, window_samples}, PROOF_LIMIT);
  if (verdict.outcome == ProofVerdict::Outcome::refused) {
    record_refusal(entry, key, verdict.why);
    throw Unusable("the optimised copy was refused: " + verdict.why);
  }
  if (verdict.outcome == ProofVerdict::Outcome::undecided) {
    SeenEntries::of_process().remember_undecided(key, verdict.why);
    throw Unusable("the optimised copy could not be proven: " + verdict.why);
  }
  built.use.always_prepack = !(verdict.packing_moves <= PACKING_TOLERANCE);  // NaN too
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

// A session on a checked entry, with `options` as the model itself would
// get them. Throws Unusable when the weights file's name no longer stands
// for the file that was checked.
std::unique_ptr<runtime::Session> open_checked(const fs::path& model, const fs::path& entry,
                                               const CheckedEntry& checked, const runtime::SessionOptions& options) {
  runtime::SessionOptions loading = copy_loading(options, model);
  // Where pre-packing moves the model's outputs, the copy always pre-packs,
  // as the model loaded as it is does.
  if (checked.use.always_prepack) loading.prepack_weights = true;
  const fs::path weights = entry / WEIGHTS_NAME;
  const auto changed = [&] { return Unusable(weights.string() + " has changed since it was checked"); };
  if (!still_names(weights, checked.files->weights)) throw changed();
  auto session = std::make_unique<runtime::Session>(
      runtime::ModelInMemory{checked.files->graph->bytes(), entry, checked.files}, loading);
  if (!still_names(weights, checked.files->weights)) throw changed();
  SeenEntries::of_process().remember_checked(entry, checked);
  stamp_use(entry);
  return session;
}

// A session on the entry as it stands, or why there is none: the entry is
// missing, damaged, made for another key or fails to load. What this process
// checked earlier (`checked_entry`) is run as it was checked, unless its files
// have changed since.
struct Attempt {
  std::unique_ptr<runtime::Session> session;
  std::string why_not;
};

Attempt try_entry(const fs::path& model, const fs::path& entry, const std::string& key,
                  const runtime::SessionOptions& options, const fs::path& checked_entry) {
  try {
    if (const auto checked = entry == checked_entry ? SeenEntries::of_process().checked(entry) : std::nullopt) {
      try {
        return {open_checked(model, entry, *checked, options), {}};
      } catch (const Unusable&) {
        // changed since: checked again below
      }
    }
    return {open_checked(model, entry, check_entry(entry, key), options), {}};
  } catch (const Unusable& e) {
    return {nullptr, e.what()};
  } catch (const runtime::Error& e) {
    return {nullptr, e.what()};
  }
}

// Throws Unusable when an earlier process refused the copy for `key`.
void throw_if_refused(const fs::path& entry, const std::string& key) {
  if (const auto why = refusal(entry, key)) {
    stamp_use(refusal_of(entry));
    throw Unusable("the optimised copy was refused earlier: " + *why);
  }
}

// Throws Unusable when the copy's proof could not decide in this process.
void throw_if_undecided(const std::string& key) {
  if (const auto why = SeenEntries::of_process().undecided(key)) {
    throw Unusable("the optimised copy could not be proven: " + *why);
  }
}

// Opens the model through its copy, making the copy first when there is
// none that can be used; throws Unusable (or a file system error) when the
// copy can't be used at all.
OpenedModel open_copy(const fs::path& model, const fs::path& cache, const runtime::SessionOptions& options,
                      std::int64_t window_samples, const fs::path& checked_entry) {
  const std::string key = key_text(model);
  const fs::path entry = cache / entry_name(key);
  throw_if_refused(entry, key);
  if (Attempt first = try_entry(model, entry, key, options, checked_entry); first.session) {
    return {std::move(first.session), std::nullopt, false, entry};
  }
  throw_if_undecided(key);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) throw Unusable("cannot create " + cache.string() + ": " + ec.message());
  const common::FileLock lock = build_lock(cache);
  // Another process may have made or refused it while this one waited.
  throw_if_refused(entry, key);
  Attempt again = try_entry(model, entry, key, options, checked_entry);
  if (again.session) return {std::move(again.session), std::nullopt, false, entry};
  throw_if_undecided(key);
  const CheckedEntry built = build_entry(model, cache, key, options, window_samples);
  try {
    return {open_checked(model, entry, built, options), std::nullopt, true, entry, std::move(again.why_not)};
  } catch (const runtime::Error& e) {
    throw Unusable(std::string("the optimised copy does not load after it was made: ") + e.what());
  }
}

}  // namespace

fs::path cache_entry(const fs::path& model, const fs::path& cache) { return cache / entry_name(key_text(model)); }

OpenedModel open_through_cache(const fs::path& model, const fs::path& cache, const runtime::SessionOptions& options,
                               std::int64_t window_samples, const fs::path& checked_entry) {
  std::string why_not;
  try {
    return open_copy(model, cache, options, window_samples, checked_entry);
  } catch (const std::exception& e) {  // Unusable, or a file system error
    why_not = e.what();
  }
  // As the model is loaded without a cache: pre-packed, whatever the setting,
  // since for some graphs the unpacked kernels compute differently.
  runtime::SessionOptions plain = options;
  plain.prepack_weights = true;
  return {
      std::make_unique<runtime::Session>(model, plain),
      "the optimised copy of " + model.string() + " was not used (" + why_not + "), so the model was loaded as it is",
      false,
      {}};
}

}  // namespace korvel::model
