/*
 * Downloads files over HTTP into a `.part` file beside the target and renames it into place only
 * once its length and SHA-256 match the record. ensure_file takes the folder lock when the target
 * is absent, then fetch_missing looks again, tries to adopt a local copy and otherwise hands over
 * to fetch_file, which repeats download_once. A Transfer is shared with the libcurl callbacks:
 * they note why they stopped, and download_once turns that into a reason and a decision to retry.
 * fetch_file takes no lock itself, so callers competing for one target need a FolderLock around
 * it.
 */
#include "download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The folder that will hold `file`; "." for a bare file name, which has none.
fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice, and the second close could hit a file opened in between.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen (data may be lost on NFS).
  int close() {
    const int rc = ::close(fd_);
    // Forgotten even when the close failed: Linux has released the number by then, and the
    // destructor must not close it again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 is not available");
  return ctx;
}

// Finalises the context, so it can be called once per digest. The text is lower case with the high
// half of each byte first (0x3f gives "3f"), and callers compare it exactly, so a recorded hash
// must be lower case too.
std::string hex_digest(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) throw Error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// libcurl's global set-up is not thread-safe; do it once per process.
void init_curl() {
  static std::once_flag once;
  // If the set-up throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
  });
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Prints the start, each further tenth and the end of one download.
std::function<void(const DownloadProgress&)> stderr_progress() {
  // last_tenth is -1 until the start line is printed. It lives in the closure, which fetch_file
  // keeps across attempts, so a retry doesn't repeat the start line or the tenths already shown.
  return [last_tenth = -1](const DownloadProgress& p) mutable {
    // Integer division rounds down: 37 of 120 bytes gives 370 / 120 = 3, shown as 30%. An empty
    // file counts as tenth 10, which avoids dividing by zero and prints no percentage.
    const int tenth = p.total == 0 ? 10 : static_cast<int>(p.done * 10 / p.total);
    if (last_tenth < 0) {
      std::cerr << "Downloading " << p.description << " (" << megabytes(p.total) << ") from " << p.url << std::endl;
      last_tenth = 0;
    }
    if (p.finished) {
      std::cerr << "Downloaded " << p.description << std::endl;
    } else if (tenth > last_tenth && tenth < 10) {
      std::cerr << "  " << p.description << ": " << tenth * 10 << "% of " << megabytes(p.total) << std::endl;
      last_tenth = tenth;
    }
  };
}

void notify(const DownloadOptions& options, std::string_view line) {
  if (options.notice) {
    options.notice(line);
  } else {
    std::cerr << line << std::endl;
  }
}

// State of one attempt, passed to both callbacks as their user pointer. The pointers are borrowed
// from download_once and must outlive curl_easy_perform.
struct Transfer {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool too_long = false;
  bool stalled = false;
  bool report_failed = false;
  int write_errno = 0;
  std::chrono::steady_clock::duration stall_timeout{};
  // Starts at construction, so connecting and waiting for the first byte count towards the stall
  // timeout as well.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  const DownloadProgress* base = nullptr;
  const std::function<void(const DownloadProgress&)>* progress = nullptr;
};

// libcurl's write callback. Returning a number other than n makes libcurl abort with a general
// write error, so each early return first records its own cause in the Transfer.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A server that sends more than the record says would otherwise fill the disk.
  if (t.received + n > t.expected) {
    t.too_long = true;
    return 0;
  }
  // write() may take only part of the buffer, so the loop continues from where it stopped.
  for (std::size_t written = 0; written < n;) {
    const ssize_t w = ::write(t.fd, data + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.write_errno = errno;
      return 0;
    }
    written += static_cast<std::size_t>(w);
  }
  // Hashed only after the whole chunk is written, so the digest covers the same bytes in the same
  // order as the file.
  EVP_DigestUpdate(t.digest, data, n);
  t.received += n;
  t.last_data = std::chrono::steady_clock::now();
  DownloadProgress p = *t.base;
  p.done = t.received;
  // No exception may cross libcurl's C frames: a failing report ends the transfer.
  try {
    (*t.progress)(p);
  } catch (...) {
    t.report_failed = true;
    return 0;
  }
  return n;
}

// libcurl's own low-speed check averages over several seconds, which would
// stretch a short timeout; this one counts from the last byte received.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl calls this even while no data moves, which is how a silent connection is noticed. A
  // non-zero return aborts the transfer.
  if (std::chrono::steady_clock::now() - t.last_data <= t.stall_timeout) return 0;
  t.stalled = true;
  return 1;
}

// Result of one try. retry matters only when ok is false: it separates failures that may pass from
// those that would repeat.
struct Attempt {
  bool ok = false;
  bool retry = false;
  std::string reason;
};

Attempt download_once(const RemoteFile& file, const fs::path& part, std::string_view description,
                      const DownloadOptions& options, const std::function<void(const DownloadProgress&)>& progress) {
  // O_TRUNC starts each attempt from byte 0, matching the fresh digest and the zero received
  // count; a partial download is not resumed.
  FileDescriptor fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return {false, false, "cannot write " + part.string() + ": " + errno_text(errno)};
  DigestContext digest = new_sha256();

  CurlHandle curl(curl_easy_init());
  if (!curl) return {false, false, "libcurl could not start a transfer"};
  const DownloadProgress base{description, file.url, 0, file.size, false};
  Transfer t{.fd = fd.get(), .digest = digest.get(), .expected = file.size, .base = &base, .progress = &progress};
  t.stall_timeout = options.stall_timeout;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
  // Limits both the first address and its redirects to HTTP and HTTPS, so a redirect can't switch
  // to another scheme.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Makes a status of 400 or above fail the transfer, instead of passing the error page to on_data
  // as file content.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvel_core");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // Progress calls are off by default; without this on_tick would not run and stalls would go
  // unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The callbacks' own causes come first, because libcurl reports them all as the same write
    // error. None of the three is retried.
    if (t.too_long) return {false, false, "the server sent more than the expected " + std::to_string(file.size) + " bytes"};
    if (t.report_failed) return {false, false, "the progress report failed"};
    if (t.write_errno != 0) return {false, false, "cannot write " + part.string() + ": " + errno_text(t.write_errno)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      // 4xx: the address is wrong or refused; asking again changes nothing.
      return {false, status >= 500, "HTTP status " + std::to_string(status)};
    }
    if (t.stalled) {
      return {false, true, "no data for " + std::to_string(options.stall_timeout.count()) + " s after " +
                               std::to_string(t.received) + " of " + std::to_string(file.size) + " bytes"};
    }
    // Not every error fills the buffer, so the generic text for the code is the fallback.
    return {false, true, error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc))};
  }
  // A transfer can end without a libcurl error and still be short, for example when the server
  // announced no length. That may be a dropped connection, so it is retried.
  if (t.received != file.size) {
    return {false, true, "got " + std::to_string(t.received) + " of " + std::to_string(file.size) + " bytes"};
  }
  const std::string actual = hex_digest(digest.get());
  if (actual != file.sha256) return {false, false, "SHA-256 " + actual + " instead of " + file.sha256};
  // Flushed before fetch_file renames it, so that a power loss can't leave the target's name on
  // content that never reached the disk. If fsync fails, the destructor closes the descriptor.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return {false, false, "cannot write " + part.string() + ": " + errno_text(errno)};
  }
  return {true, false, {}};
}

std::string failure_line(std::string_view description, const RemoteFile& file, std::string_view reason,
                         const fs::path& target) {
  return "Could not download " + std::string(description) + " from " + file.url + ": " + std::string(reason) +
         ". It is expected at " + target.string() + "; place it there by hand or try again.";
}

// Moves an existing file into place if it matches the record. A false result is no error:
// fetch_missing then downloads instead. That includes a source on another filesystem, where rename
// fails.
bool adopt_copy(const RemoteFile& file, const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The size is compared first, which spares hashing a file that can't match.
  if (!fs::is_regular_file(source, ec) || fs::file_size(source, ec) != file.size || ec) return false;
  try {
    if (sha256_of_file(source) != file.sha256) return false;
  } catch (const Error&) {
    return false;
  }
  fs::rename(source, target, ec);
  return !ec;
}

}  // namespace

FolderLock::FolderLock(const fs::path& lock_file, const DownloadOptions& options) {
  const auto failed = [&](const std::string& reason) {
    return DownloadError("Cannot lock " + lock_file.string() + ": " + reason + "; the model files are expected in " +
                         folder_of(lock_file).string());
  };
  std::error_code ec;
  fs::create_directories(folder_of(lock_file), ec);
  if (ec) throw failed(ec.message());
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw failed(errno_text(errno));
  // Tried without blocking first, so the notice appears only when there really is a wait.
  int rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    notify(options, "Waiting for another process that is downloading model files (" + lock_file.string() + ")");
    do {
      // The blocking call can be interrupted by a signal, which doesn't mean the lock was refused.
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc == 0) return;
  // Saved before close(), which may overwrite errno. The close is done by hand because a
  // constructor that throws doesn't run its destructor.
  const int err = errno;
  ::close(fd_);
  throw failed(errno_text(err));
}

// Closing the descriptor releases the flock. The lock file stays on disk: if it were deleted, one
// process could hold the old file while another locked a new one of the same name.
FolderLock::~FolderLock() { ::close(fd_); }

void fetch_file(const RemoteFile& file, const fs::path& target, std::string_view description,
                const DownloadOptions& options) {
  init_curl();
  // Appended to the full name, so "a.bin" becomes "a.bin.part". Being in the same folder keeps the
  // final rename on one filesystem, where it replaces the target in a single step.
  const fs::path part = fs::path(target) += ".part";
  const auto progress = options.progress ? options.progress : stderr_progress();
  std::string reason;
  try {
    fs::create_directories(folder_of(target));
    for (int attempt = 1;; ++attempt) {
      const Attempt result = download_once(file, part, description, options, progress);
      if (result.ok) {
        fs::rename(part, target);
        progress({description, file.url, file.size, file.size, true});
        return;
      }
      reason = result.reason;
      // The first try is made whatever the value of attempts, since the limit is checked only
      // after a failure.
      if (!result.retry || attempt >= options.attempts) break;
      // The wait grows with each failure: with 3 attempts and a retry_wait of 2000 ms it is 2 s,
      // then 4 s, and the third failure ends the loop.
      const auto wait = options.retry_wait * attempt;
      notify(options, "Download of " + std::string(description) + " failed (" + reason + "); trying again in " +
                          std::to_string(wait.count() / 1000) + " s");
      std::this_thread::sleep_for(wait);
    }
  } catch (const fs::filesystem_error& e) {
    reason = e.code().message() + " (" + e.path1().string() + ")";
  }
  // A failed clean-up is ignored so that the caller sees the download's own error.
  std::error_code ignored;
  fs::remove(part, ignored);
  throw DownloadError(failure_line(description, file, reason, target));
}

void fetch_missing(const RemoteFile& file, const fs::path& target, std::string_view description,
                   const DownloadOptions& options, const std::optional<fs::path>& adopt) {
  std::error_code ec;
  // An existing target is accepted by name without hashing, which is also how a file placed by
  // hand is taken. A failed lookup counts as absent.
  if (fs::exists(target, ec)) return;
  if (adopt) {
    // The rename in adopt_copy needs the folder. An error here is left alone, as fetch_file
    // creates the folder again and reports the failure.
    fs::create_directories(folder_of(target), ec);
    if (adopt_copy(file, *adopt, target)) return;
  }
  fetch_file(file, target, description, options);
}

void ensure_file(const RemoteFile& file, const fs::path& target, std::string_view description,
                 const fs::path& lock_file, const DownloadOptions& options, const std::optional<fs::path>& adopt) {
  std::error_code ec;
  // Checked before locking, so a file already in place costs no lock and needs no write access to
  // the folder.
  if (fs::exists(target, ec)) return;
  const FolderLock lock(lock_file, options);
  // Another process may have finished it while this one waited for the lock.
  fetch_missing(file, target, description, options, adopt);
}

std::string sha256_of_file(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("cannot read " + file.string() + ": " + errno_text(errno));
  DigestContext digest = new_sha256();
  // Read in 1 MiB pieces, so memory use doesn't grow with the size of the file.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read " + file.string() + ": " + errno_text(errno));
    }
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  return hex_digest(digest.get());
}

}  // namespace korvel::model
