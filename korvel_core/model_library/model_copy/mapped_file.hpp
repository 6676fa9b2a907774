// The files of an optimised copy as this process opens, checks and maps
// them, and the reason a copy can't be used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "common/file_descriptor.hpp"

namespace korvel::model::copy {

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
  common::FileDescriptor fd;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

RegularFile open_regular(const std::filesystem::path& file, std::uint64_t limit);

// A file mapped read-only, whole; unmapped with the last owner.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  static std::shared_ptr<const MappedFile> of(const RegularFile& file, const std::filesystem::path& path);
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
bool still_names(const std::filesystem::path& name, const FileId& id);

std::shared_ptr<const MappedFile> map_regular(const std::filesystem::path& file, std::uint64_t limit);

}  // namespace korvel::model::copy
