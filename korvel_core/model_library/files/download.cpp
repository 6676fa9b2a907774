/*
 * Makes wanted files exist by fetching each missing one under its own lock and collecting failed
 * downloads into one exception. Control runs from ensure_files through the lock and an optional
 * adoption to download, which gives each attempt a new scratch file and lets download_once drive
 * libcurl. Two callbacks share one Transfer with it: on_data writes, hashes and counts bytes,
 * on_tick watches for silence. The scratch file gets the target's name only after size, digest and
 * sync have passed, so a present target is taken as complete.
 */
#include "model_library/files/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/file_lock.hpp"
#include "common/posix_io.hpp"
#include "common/sha256.hpp"
#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;
using common::errno_text;
using common::FileDescriptor;
using common::is_present;
using common::Sha256;

constexpr std::string_view PART_SUFFIX = ".part";

// The folder that will hold `file`; "." for a bare file name, which has none.
using common::folder_of;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

std::string megabytes(std::uint64_t bytes) {
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), static_cast<double>(bytes) / 1e6,
                                 std::chars_format::fixed, 1)
                       .ptr;
  return std::string(text.data(), end) + " MB";
}

// Lines for the start, each further tenth and the end of one download.
std::function<void(const DownloadProgress&)> progress_lines(const MessageSink& messages) {
  if (!messages) return [](const DownloadProgress&) {};
  // The state lives in the returned function, with last_tenth at -1 until the first report. As
  // download uses one such function for its attempts, a retry prints no second start line and
  // stays quiet until it passes the highest tenth already shown.
  return [messages, last_tenth = -1](const DownloadProgress& p) mutable {
    const auto say = [&](const std::string& line) { messages(MessageKind::progress, line); };
    // With 400000 of 809172 bytes, 4000000 / 809172 gives 4, shown as 40%. A total of 0 counts as
    // tenth 10, which avoids the division by zero and prints no percentage.
    const int tenth = p.total == 0 ? 10 : static_cast<int>(p.done * 10 / p.total);
    if (last_tenth < 0) {
      say("Downloading " + std::string(p.description) + " (" + megabytes(p.total) + ") from " + std::string(p.url));
      last_tenth = 0;
    }
    if (p.finished) {
      say("Downloaded " + std::string(p.description));
    } else if (tenth > last_tenth && tenth < 10) {
      say("  " + std::string(p.description) + ": " + std::to_string(tenth * 10) + "% of " + megabytes(p.total));
      last_tenth = tenth;
    }
  };
}

void notify(const DownloadOptions& options, const std::string& line) {
  if (options.messages) options.messages(MessageKind::note, line);
}

// What one attempt shares with its two libcurl callbacks. It only borrows the descriptor and the
// objects behind its pointers, so they must outlive the transfer. The flags keep the reason for an
// abort, which libcurl's own result code can't tell.
struct Transfer {
  int fd = -1;
  Sha256* digest = nullptr;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool too_long = false;
  bool stalled = false;
  bool report_failed = false;
  int write_errno = 0;
  std::chrono::steady_clock::duration stall_timeout{};
  // Starts when the Transfer is made, so time spent on connecting and redirects counts as silence
  // too.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  const DownloadProgress* base = nullptr;
  const std::function<void(const DownloadProgress&)>* progress = nullptr;
};

// libcurl's write callback: returning a count other than n makes the transfer fail, and the field
// set before each return 0 tells download_once the reason. Bytes are hashed as they are written,
// so the file needn't be read again for its digest.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A server that sends more than the record says would otherwise fill the disk.
  if (t.received + n > t.expected) {
    t.too_long = true;
    return 0;
  }
  if (const int error = common::write_all(t.fd, std::string_view(data, n))) {
    t.write_errno = error;
    return 0;
  }
  t.digest->add(data, n);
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
  // libcurl calls this about once a second even when nothing arrives, and a nonzero return makes
  // it abort. With a limit of 60 s, the transfer ends at the first tick later than that.
  if (std::chrono::steady_clock::now() - t.last_data <= t.stall_timeout) return 0;
  t.stalled = true;
  return 1;
}

// The outcome of one try: retry marks a fault that may pass, and unreachable makes ensure_files
// skip later files of the same host.
struct Attempt {
  bool ok = false;
  bool retry = false;
  std::string reason;
  bool unreachable = false;  // the host could not be resolved or the network reached
};

// "<target>.<random>.part": a name of this download's own, so that even where
// locks don't reach across machines (NFS mounted with local locks only), two
// downloads never write one file, and the rename publishes checked bytes only.
common::TempFile new_part(const fs::path& target) {
  return common::TempFile(folder_of(target),
                          {.stem = target.filename().native(), .with_pid = false, .suffix = std::string(PART_SUFFIX)},
                          {}, 0644);
}

Attempt download_once(const RemoteFile& file, common::TempFile& part_file, std::string_view description,
                      const DownloadOptions& options, const std::function<void(const DownloadProgress&)>& progress) {
  const fs::path& part = part_file.path();
  Sha256 digest;

  CurlHandle curl(curl_easy_init());
  if (!curl) return {false, false, "libcurl could not start a transfer"};
  const DownloadProgress base{description, file.url, 0, file.size, false};
  Transfer t{.fd = part_file.fd(), .digest = &digest, .expected = file.size, .base = &base, .progress = &progress};
  t.stall_timeout = options.stall_timeout;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Turns a status of 400 or more into an error; otherwise the body of an error page would be
  // written and hashed as if it were the file.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "korvel_core");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // While this is 1, its default, libcurl calls no progress function, and on_tick would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The callbacks' flags come first: an abort from on_data arrives as a plain write error, which
    // would otherwise fall through to the retry at the end.
    if (t.too_long)
      return {false, false, "the server sent more than the expected " + std::to_string(file.size) + " bytes"};
    if (t.report_failed) return {false, false, "the progress report failed"};
    if (t.write_errno != 0) return {false, false, "cannot write " + part.string() + ": " + errno_text(t.write_errno)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      // 4xx: the address is wrong or refused; asking again changes nothing.
      return {false, status >= 500, "HTTP status " + std::to_string(status)};
    }
    // A failed connect is told apart by the system's errno: ENETUNREACH is final, while a refused
    // connection falls through to the retry below.
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    // Without a name server or a route nothing changes within seconds: asking
    // again would only delay the message.
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
        (rc == CURLE_COULDNT_CONNECT && os_errno == ENETUNREACH)) {
      return {false, false, error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)),
              true};
    }
    if (t.stalled) {
      return {false, true,
              "no data for " + std::to_string(options.stall_timeout.count()) + " s after " +
                  std::to_string(t.received) + " of " + std::to_string(file.size) + " bytes"};
    }
    return {false, true, error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc))};
  }
  // Surplus bytes were already stopped in on_data, so a difference here means a body that ended
  // early, which another attempt may get whole.
  if (t.received != file.size) {
    return {false, true, "got " + std::to_string(t.received) + " of " + std::to_string(file.size) + " bytes"};
  }
  const std::string actual = digest.hex();
  if (actual != file.sha256) return {false, false, "SHA-256 " + actual + " instead of " + file.sha256};
  try {
    // Flushed before the caller renames it, so that a crash can't leave the target's name on
    // incomplete data.
    part_file.sync();
  } catch (const fs::filesystem_error& e) {
    return {false, false, "cannot write " + part.string() + ": " + e.code().message()};
  }
  return {true, false, {}};
}

// A wanted file that is still missing, and why.
struct Missing {
  const WantedFile* wanted;
  std::string reason;
};

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// One line, so that a front end that prints failures on one line loses nothing.
std::string failure_text(const std::vector<Missing>& missing) {
  if (missing.size() == 1) {
    const WantedFile& w = *missing.front().wanted;
    return "Could not download " + w.description + " from " + w.file.url + ": " + missing.front().reason +
           ". It is expected at " + w.target.string() + " (" + size_text(w.file.size) +
           "); place it there by hand or try again.";
  }
  std::string text = "Could not download " + std::to_string(missing.size()) + " model files.";
  for (const Missing& m : missing) {
    text += " " + m.wanted->description + " from " + m.wanted->file.url + ": " + m.reason + "; expected at " +
            m.wanted->target.string() + " (" + size_text(m.wanted->file.size) + ").";
  }
  return text + " Place them there by hand or try again.";
}

// Gives the key under which ensure_files remembers unreachable hosts: the bare name, without
// scheme, port or path. An address libcurl can't parse becomes its own key.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return url;
  }
  std::string text = host;
  curl_free(host);
  return text;
}

// Tries to spare the download by moving a matching copy into place. A mismatch or fault returns
// false, and the caller then downloads; a failed rename, as between two file systems, leaves the
// copy where it was. On success the source path no longer exists.
bool adopt_copy(const RemoteFile& file, const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The size is compared first because it needs no reading: a copy of another length is turned
  // down without hashing what may be hundreds of megabytes.
  if (!fs::is_regular_file(source, ec) || fs::file_size(source, ec) != file.size || ec) return false;
  try {
    if (sha256_of_file(source) != file.sha256) return false;
  } catch (const Error&) {
    return false;
  }
  fs::rename(source, target, ec);
  return !ec;
}

// Every ".part" of `target`: a download's scratch file, or one a cancelled
// download left. Only under the target's lock.
void remove_parts(const fs::path& target) {
  common::remove_temporaries(folder_of(target), target.filename().native(), PART_SUFFIX);
}

// Downloads with retries. On failure the attempt says why; no ".part" is left.
Attempt download(const RemoteFile& file, const fs::path& target, std::string_view description,
                 const DownloadOptions& options) {
  init_downloads();
  const auto progress = options.progress ? options.progress : progress_lines(options.messages);
  Attempt result;
  try {
    fs::create_directories(folder_of(target));
    for (int attempt = 1;; ++attempt) {
      {
        // Removed on the way out unless published: the next attempt starts
        // from nothing.
        std::optional<common::TempFile> part;
        try {
          part.emplace(new_part(target));
        } catch (const fs::filesystem_error& e) {
          return {false, false, "cannot write " + e.path1().string() + ": " + e.code().message()};
        }
        result = download_once(file, *part, description, options, progress);
        if (result.ok) {
          common::FolderSync synced;
          part->publish(target, synced);
          synced.sync();
          progress({description, file.url, file.size, file.size, true});
          return result;
        }
      }
      // The first attempt runs whatever the option says. With the default 3 attempts and 5000 ms,
      // the waits are 5 s and 10 s, and the third failure ends the loop.
      if (!result.retry || attempt >= options.attempts) break;
      const auto wait = options.retry_wait * attempt;
      notify(options, "Download of " + std::string(description) + " failed (" + result.reason + "); trying again in " +
                          std::to_string(wait.count() / 1000) + " s");
      // The caller still holds the target's lock during this wait, so other processes keep waiting
      // instead of starting a download of their own.
      std::this_thread::sleep_for(wait);
    }
  } catch (const fs::filesystem_error& e) {
    result = {false, false, e.code().message() + " (" + e.path1().string() + ")"};
  }
  return result;
}

}  // namespace

// "geo.onnx" gives ".geo.onnx.lock" in the same folder. A lock per target lets several processes
// fetch different files side by side.
fs::path lock_file_for(const fs::path& target) {
  return folder_of(target) / ("." + target.filename().string() + ".lock");
}

// Turns the lock's filesystem_error into a DownloadError. The caller must keep the returned lock
// alive until the file is in place.
common::FileLock lock_for_download(const fs::path& lock_file, std::string_view description,
                                   const DownloadOptions& options) {
  try {
    return common::FileLock(lock_file, [&] {
      notify(options, "Waiting for another process that is downloading the " + std::string(description) + " (" +
                          lock_file.string() + ")");
    });
  } catch (const fs::filesystem_error& e) {
    const int err = e.code().value();
    std::string text =
        "Cannot lock " + lock_file.string() + " for the " + std::string(description) + ": " + e.code().message();
    // ENOLCK: an NFS mount without its lock service; ENOSYS, EOPNOTSUPP: a
    // file system without flock (Lustre mounted without it, for one).
    if (err == ENOLCK || err == ENOSYS || err == EOPNOTSUPP) {
      text += ". The file system of " + folder_of(lock_file).string() +
              " offers no locks between processes, so processes started together could download the same "
              "file at once: download the model files once from a single process before starting several";
    }
    throw DownloadError(text);
  }
}

// Called when the target is present. Looking for leftovers first spares the lock when there are
// none, and try_lock gives up instead of waiting, so a running download doesn't hold up the
// caller.
void remove_stale_part(const fs::path& target) {
  // Held by a download in progress: that one renames or removes its own.
  if (common::has_temporaries(folder_of(target), target.filename().native(), PART_SUFFIX)) {
    if (const auto lock = common::FileLock::try_lock(lock_file_for(target))) remove_parts(target);
  }
}

void ensure_files(const std::vector<WantedFile>& files, const DownloadOptions& options) {
  std::vector<Missing> missing;
  std::unordered_map<std::string, std::string> unreachable;  // host -> why
  for (const WantedFile& wanted : files) {
    if (is_present(wanted.target)) {
      remove_stale_part(wanted.target);
      continue;
    }
    const std::string host = host_of(wanted.file.url);
    // Looked up before locking, so a file of a dead host costs neither a wait for the lock nor
    // another timeout.
    if (const auto it = unreachable.find(host); it != unreachable.end()) {
      missing.push_back({&wanted, "not tried, as " + host + " could not be reached (" + it->second + ")"});
      continue;
    }
    // Held to the end of this pass, over adoption, download and rename; releasing it earlier would
    // let another process start the same download or clear this one's scratch file.
    const common::FileLock lock = lock_for_download(lock_file_for(wanted.target), wanted.description, options);
    // Another process may have finished it while this one waited for the lock.
    const bool finished = is_present(wanted.target);
    remove_parts(wanted.target);  // left by a cancelled download: nothing resumes from them
    if (finished) continue;
    if (wanted.adopt && adopt_copy(wanted.file, *wanted.adopt, wanted.target)) continue;
    const Attempt result = download(wanted.file, wanted.target, wanted.description, options);
    if (result.ok) continue;
    // A 404 or a wrong digest doesn't mark the host, so its other files are still tried.
    if (result.unreachable) unreachable.emplace(host, result.reason);
    missing.push_back({&wanted, result.reason});
  }
  if (!missing.empty()) throw DownloadError(failure_text(missing));
}

void init_downloads() {
  static std::once_flag once;
  // If the set-up throws, call_once leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("libcurl could not be initialised");
  });
}

void ensure_file(const RemoteFile& file, const fs::path& target, std::string_view description,
                 const DownloadOptions& options, const std::optional<fs::path>& adopt) {
  ensure_files({{file, target, std::string(description), adopt}}, options);
}

// Reads in pieces of 1 MiB, so memory use doesn't grow with the file. A read of 0 bytes is the end
// and an interrupted read is repeated; other faults throw Error, which adopt_copy takes as no
// match.
std::string sha256_of_file(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("cannot read " + file.string() + ": " + errno_text(errno));
  Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = common::retry_interrupted([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n == 0) break;
    if (n < 0) throw Error("cannot read " + file.string() + ": " + errno_text(errno));
    digest.add(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

}  // namespace korvel::model
