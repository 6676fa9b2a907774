// Times the acoustic model, for bench/run_acoustic_bench.py:
//
//   bench_acoustic e2e  --model M --labels L --workers N --batch B FILE...
//       the whole prediction (decode, windows, inference, rows), as bn3 runs it
//   bench_acoustic bare --model M --workers N --batch B FILE...
//       the same windows decoded first, then only inference, on N threads
//       sharing one session in batches of B
//   bench_acoustic decode FILE...
//       only the audio layer: every window read, nothing scored, one thread
//
// Prints one JSON object: wall seconds of the timed part, windows, audio seconds.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "model_library.hpp"
#include "runtime.hpp"

namespace {

struct Options {
  std::string mode, model, labels;
  int workers = 1, batch = 1;
  int intra = 1;  // bare: threads of the session's own pool per run
  std::vector<std::string> files;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process, all threads, user and system.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double audio_seconds(const std::vector<std::string>& files) {
  double total = 0;
  for (const auto& f : files) total += korvel::audio::WindowReader(f, {}).duration();
  return total;
}

int end_to_end(const Options& o) {
  auto model = korvel::model::load_acoustic_files({o.model, o.labels});
  korvel::model::AcousticSettings settings;
  settings.n_workers = o.workers;
  settings.batch_size = o.batch;
  std::size_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  model->predict(o.files, settings, [&](const korvel::model::FileResult& r) { rows += r.table.size(); });
  const double wall = seconds_since(start);
  std::printf("{\"wall_s\": %.4f, \"timed_cpu_s\": %.4f, \"rows\": %zu, \"audio_s\": %.3f}\n", wall,
              cpu_seconds() - cpu, rows, audio_seconds(o.files));
  return 0;
}

int bare(const Options& o) {
  // --workers threads calling one session of --intra threads per run (the
  // acoustic model's layout is --intra 1, one worker per core).
  korvel::runtime::Session session(o.model, {.intra_op_threads = o.intra, .inter_op_threads = 1});
  const std::string input = session.inputs().front().name;
  constexpr std::size_t width = 96000;

  // Decoded up front: the same windows, in the same batches, that a
  // prediction scores.
  std::vector<std::vector<float>> batches;
  std::vector<float> current;
  std::size_t windows = 0;
  for (const auto& f : o.files) {
    korvel::audio::WindowReader reader(f, {});
    korvel::audio::Window w{};
    while (reader.next(w)) {
      current.insert(current.end(), w.samples.begin(), w.samples.end());
      ++windows;
      if (current.size() == width * static_cast<std::size_t>(o.batch)) batches.push_back(std::exchange(current, {}));
    }
  }
  if (!current.empty()) batches.push_back(std::move(current));

  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < o.workers; ++t) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < batches.size();) {
          const std::int64_t shape[] = {static_cast<std::int64_t>(batches[i].size() / width),
                                        static_cast<std::int64_t>(width)};
          session.run(input, batches[i], shape, {"predictions"});
        }
      });
    }
  }
  const double wall = seconds_since(start);
  std::printf("{\"wall_s\": %.4f, \"timed_cpu_s\": %.4f, \"windows\": %zu, \"audio_s\": %.3f}\n", wall,
              cpu_seconds() - cpu, windows, audio_seconds(o.files));
  return 0;
}

// The audio layer alone, as one reader thread of a prediction runs it.
int decode(const Options& o) {
  std::size_t windows = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  for (const auto& f : o.files) {
    korvel::audio::WindowReader reader(f, {});
    korvel::audio::Window w{};
    while (reader.next(w)) ++windows;
  }
  const double wall = seconds_since(start);
  std::printf("{\"wall_s\": %.4f, \"timed_cpu_s\": %.4f, \"windows\": %zu, \"audio_s\": %.3f}\n", wall,
              cpu_seconds() - cpu, windows, audio_seconds(o.files));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::cerr << "usage: bench_acoustic e2e|bare|decode --model M [--labels L] [--workers N] [--batch B] FILE...\n";
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--model") o.model = argv[++i];
    else if (i + 1 < argc && arg == "--labels") o.labels = argv[++i];
    else if (i + 1 < argc && arg == "--workers") o.workers = std::stoi(argv[++i]);
    else if (i + 1 < argc && arg == "--batch") o.batch = std::stoi(argv[++i]);
    else if (i + 1 < argc && arg == "--intra") o.intra = std::stoi(argv[++i]);
    else o.files.push_back(arg);
  }
  try {
    if (o.mode == "e2e") return end_to_end(o);
    if (o.mode == "bare") return bare(o);
    if (o.mode == "decode") return decode(o);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "unknown mode " << o.mode << "\n";
  return 2;
}
