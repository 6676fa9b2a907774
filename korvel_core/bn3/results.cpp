#include "results.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <compare>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "console.hpp"
#include "inputs.hpp"
#include "text.hpp"

namespace korvel::bn3 {

namespace fs = std::filesystem;

namespace {

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <typename Fields>
void append_record(std::string& out, const Fields& fields) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ',';
    first = false;
    append_field(out, field);
  }
  out += "\r\n";
}

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Writes and closes through the descriptor so that every failure, the one
// reported by close() too, reaches the caller. A file that could not be
// written whole is removed rather than left in the user's folder.
void write_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create result file", path, errno);
  const auto give_up = [&](int error) {
    ::unlink(path.c_str());
    fail("cannot write result file", path, error);
  };
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      give_up(error);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) give_up(errno);
}

std::string last_component(std::string_view path_text) {
  const fs::path tidy = tidy_path(path_text);
  return tidy == "." ? std::string() : tidy.filename().native();
}

std::optional<fs::path> find_recording(const std::string& text, const PathMap& by_input, const PathMap& by_name) {
  if (const auto it = by_input.find(text); it != by_input.end()) return it->second;
  if (const auto it = by_name.find(to_lower(last_component(text))); it != by_name.end()) return it->second;
  return std::nullopt;
}

// Start times are counted the way equal numbers compare: 0.0 and -0.0 are one
// window; the total order only keeps the set well-formed should one be NaN.
struct StartLess {
  bool operator()(double a, double b) const { return std::strong_order(a + 0.0, b + 0.0) < 0; }
};

}  // namespace

std::pair<std::string, std::string> split_label(std::string_view label) {
  const std::size_t cut = label.find('_');
  std::string latin(label.substr(0, cut));
  if (cut == std::string_view::npos || cut + 1 == label.size()) return {latin, latin};
  return {std::move(latin), std::string(label.substr(cut + 1))};
}

void write_rows(const fs::path& path, std::span<const DetectionRow> rows) {
  std::string content;
  append_record(content, HEADER);
  for (const auto& row : rows) append_record(content, row);

  const std::string name = path.filename().native();
  const fs::path temporary = path.parent_path() / (std::string(name_stem(name)) + ".tmp");
  write_file(temporary, content);
  std::error_code ec;
  fs::rename(temporary, path, ec);  // replaces an existing result in one step
  if (ec) {
    ::unlink(temporary.c_str());
    throw fs::filesystem_error("cannot replace result file", temporary, path, ec);
  }
}

double wall_clock_seconds() {
  // A monotonic clock: the figures are only ever differences, and a clock
  // change during a run must not make them jump or go negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

model::FileCallback make_on_file(const PathMap& by_input, const PathMap& by_name, double& last,
                                 const fs::path& out_dir) {
  return [&by_input, &by_name, &last, &out_dir](const model::FileResult& res) {
    const model::ResultTable& table = res.to_dataframe();
    const double now = wall_clock_seconds();

    std::optional<fs::path> src;
    if (table.size() > 0) src = find_recording(table.rows.front().input, by_input, by_name);
    for (std::size_t i = 0; !src && i < res.inputs.size(); ++i) src = find_recording(res.inputs[i], by_input, by_name);
    if (!src) return;

    const std::string file_name = src->filename().native();
    // Result files are UTF-8 whatever bytes the file system allowed in a name.
    const std::string file_column = utf8_lossy(file_name);
    std::vector<DetectionRow> rows;
    std::set<double, StartLess> unscored;
    for (const model::Detection& r : table.rows) {
      if (std::isnan(r.confidence)) {
        unscored.insert(r.start_time);
        continue;
      }
      auto [latin, common] = split_label(r.species_name);
      rows.push_back({fixed_point(r.start_time, 1), fixed_point(r.end_time, 1), std::move(latin), std::move(common),
                      fixed_point(r.confidence, 4), file_column, std::string(MODEL_TAG)});
    }
    write_rows(result_name(out_dir, *src), rows);
    if (!unscored.empty())
      print_line(file_name + ": " + std::to_string(unscored.size()) + " window(s) of digital silence, not scored");
    print_line("Finished " + src->native() + " in " + fixed_point(now - last, 2) + " seconds");
    last = now;
  };
}

}  // namespace korvel::bn3
