// Writing a whole file so that readers see the old content or the new one,
// never a mix, and a failure half-way never leaves a cut-off file behind.
//
//   using namespace korvel::common;
//   write_file_atomically(cache / "labels.txt", text);
//   write_file_atomically(user_path, text, Existing::updated_in_place);
//   // Many files of one job:
//   StaleSweep sweep;
//   FolderSync synced;
//   write_file_atomically(out / "list_0", text, sweep, synced);
//   ...
//   synced.sync();
//
// Each call writes through a TempFile (temp_file.hpp) beside the target,
// named "<temp stem>.<pid>-<16 hex digits>.tmp": created exclusively, never
// through a link, locked while it is written, fsynced, and renamed over the
// target in one step. Temporary files of the same target whose writer is gone
// (a killed run) are removed by the next writer of that target, which goes by
// its StaleSweep's listing of the folder; a live writer's are left alone, so
// any number of threads and processes may write one target at once, and the
// last rename wins. Safe to call from several threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"

namespace korvel::common {

// What a write does with what already stands at the target's name.
enum class Existing {
  // The new file takes the name whatever stood there: a link is replaced, not
  // followed. For the files this system owns (result files, model files).
  replaced,
  // A file the user pointed us at: a link is written at its target and stays
  // a link, a device or pipe is written directly (nothing can be renamed over
  // it), an existing file keeps its permissions, and an existing file in a
  // folder that refuses new entries is rewritten in place.
  updated_in_place,
};

// Writes `content` as the file at `target`; its folder is not created.
// `temp_stem` is the first part of the temporary file's name, the target's
// file name when empty; it is cut short, at a character boundary, when the
// whole name would not fit the file system's 255 bytes. Stale temporary
// files go by `sweep`'s listing, and the folder renamed into is recorded in
// `synced` for the caller to sync. Throws std::filesystem::filesystem_error
// naming `target` and the system's reason; the target is then as it was, and
// no temporary file of this call remains.
void write_file_atomically(const std::filesystem::path& target, std::string_view content, StaleSweep& sweep,
                           FolderSync& synced, Existing existing = Existing::replaced, std::string_view temp_stem = {});

// A write on its own: as above with a fresh listing, and the folder is synced
// before it returns.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           Existing existing = Existing::replaced, std::string_view temp_stem = {});

// A file that is its program's whole job: written as above, then its folder is
// synced. Throws std::runtime_error "cannot write {target}: {reason}".
void write_text_atomically(const std::filesystem::path& target, std::string_view text);

}  // namespace korvel::common
