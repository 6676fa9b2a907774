/*
 * Writes a file's new content to a temporary file and renames that over the name, or writes the
 * file itself where a rename can't serve. The overload that takes a sweep and a folder record does
 * the work. The shorter overload supplies both for a single write and then syncs the folder, and
 * the text version builds on that one and changes only the exception.
 */
#include "common/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"

namespace korvel::common {

namespace {

namespace fs = std::filesystem;

// `path` is what gets opened, `target` only what errors name; the two differ once a link has been
// resolved.
void write_directly(const fs::path& path, std::string_view content, const fs::path& target) {
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (out.get() < 0) throw_filesystem_error("cannot open", target, errno);
  if (const int error = write_all(out.get(), content)) throw_filesystem_error("cannot write", target, error);
  // Devices and pipes that can't be synced answer EINVAL or EROFS, which doesn't mean that the
  // write failed.
  if (::fsync(out.get()) != 0 && errno != EINVAL && errno != EROFS)
    throw_filesystem_error("cannot write", target, errno);
  // Closed by hand because the destructor drops close's result.
  if (out.close() != 0) throw_filesystem_error("cannot write", target, errno);
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view content, StaleSweep& sweep, FolderSync& synced,
                           Existing existing_target, std::string_view temp_stem) {
  const bool in_place = existing_target == Existing::updated_in_place;

  fs::path path = target;
  if (in_place) {
    // A link is updated at its target, so the link itself survives.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      const fs::path resolved = fs::weakly_canonical(target, ec);
      if (!ec) path = resolved;
    }
  }
  struct stat existing{};
  // Stays false for Existing::replaced, so that mode never writes directly and never copies old
  // permissions.
  const bool exists = in_place && ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return write_directly(path, content, target);

  std::optional<TempFile> temp;
  try {
    temp.emplace(prepare_replacement(path, {}, sweep, temp_stem, target));
  } catch (const fs::filesystem_error& e) {
    // A writable file in a folder we may not add to can still be rewritten.
    const auto error = e.code();
    // A name that doesn't exist yet has nothing to rewrite, and any other error, such as a full
    // disk, goes to the caller.
    if (exists && (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)) {
      return write_directly(path, content, target);
    }
    throw;
  }
  // Set before the rename, so the file doesn't appear under its final name with the temporary
  // file's mode. The mask drops the file type: 0100640 gives 0640.
  if (exists) ::fchmod(temp->fd(), existing.st_mode & 07777);
  temp->write(content);
  temp->publish(path, synced);
}

void write_file_atomically(const fs::path& target, std::string_view content, Existing existing,
                           std::string_view temp_stem) {
  StaleSweep sweep;
  FolderSync synced;
  write_file_atomically(target, content, sweep, synced, existing, temp_stem);
  // Comes after the rename, since it is the folder's changed entry that has to reach the disk.
  synced.sync();
}

void write_text_atomically(const fs::path& target, std::string_view text) {
  try {
    write_file_atomically(target, text);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot write " + target.string() + ": " + e.code().message());
  }
}

}  // namespace korvel::common
