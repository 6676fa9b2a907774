/*
 * Opens files and maps them read-only. open_regular takes type, size, device and inode from the
 * open descriptor, and MappedFile::of maps through that same descriptor, so a rename in between
 * can't swap the file. still_names later compares a name with the device and inode kept from then.
 */
#include "model_library/model_copy/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/posix_io.hpp"

namespace korvel::model::copy {

namespace fs = std::filesystem;

using common::errno_text;
using common::FileDescriptor;

RegularFile open_regular(const fs::path& file, std::uint64_t limit) {
  // O_NOFOLLOW concerns the last part of the path; a cache reached through a linked folder still
  // opens.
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

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

std::shared_ptr<const MappedFile> MappedFile::of(const RegularFile& file, const fs::path& path) {
  auto mapped = std::make_shared<MappedFile>();
  // mmap refuses a length of zero, so an empty file gives an empty span and a null address, which
  // the destructor skips.
  if (file.size == 0) return mapped;
  if (file.size > SIZE_MAX) throw Unusable("cannot map " + path.string() + ": too large");
  void* address = ::mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_SHARED, file.fd.get(), 0);
  if (address == MAP_FAILED) throw Unusable("cannot map " + path.string() + ": " + errno_text(errno));
  mapped->address_ = address;
  mapped->size_ = static_cast<std::size_t>(file.size);
  return mapped;
}

bool still_names(const fs::path& name, const FileId& id) {
  struct stat st{};
  // If lstat fails, the answer is false and st is not looked at.
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && FileId{st.st_dev, st.st_ino} == id;
}

std::shared_ptr<const MappedFile> map_regular(const fs::path& file, std::uint64_t limit) {
  // The descriptor closes when this statement ends; the mapping outlives it.
  return MappedFile::of(open_regular(file, limit), file);
}

}  // namespace korvel::model::copy
