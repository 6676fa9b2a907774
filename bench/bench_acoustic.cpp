// Times the acoustic model, for bench/run_acoustic_bench.py:
//
//   bench_acoustic e2e  --model M --labels L --workers N --batch B FILE...
//       the whole prediction (decode, windows, inference, rows), as bn3 runs it
//   bench_acoustic bare --model M --workers N --batch B FILE...
//       the same windows decoded first, then only inference, on N threads
//       sharing one session in batches of B, each of one recording's
//       windows as a prediction cuts them
//   bench_acoustic decode FILE...
//       only the audio layer: every window read, nothing scored, one thread
//   bench_acoustic save --model M --out DIR [--packed]
//       writes the optimised copy as the model cache makes it, with --packed
//       its pre-packed weights too (run_prepack_bench.py)
//   bench_acoustic start --model DIR/model.onnx --batch B [--no-prepack] [--scores FILE]
//       loads such a copy and scores one batch of noise: the load's wall
//       time, the anonymous memory it added and its page faults, then the
//       batch's wall time; the batch's scores to FILE
//
// bare takes --no-prepack too: the session reads its weights as they are.
// Prints one JSON object: wall seconds of the timed part, windows, audio seconds.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model_library.hpp"
#include "model_library/acoustic/reading.hpp"
#include "model_library/audio/audio.hpp"
#include "model_library/runtime/runtime.hpp"

namespace {

struct Options {
  std::string mode, model, labels;
  int workers = 1, batch = 1;
  int intra = 1;  // bare: threads of the session's own pool per run
  bool prepack = true;
  bool packed = false;  // save: the pre-packed weights too
  std::string out, scores;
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
  for (const auto& f : files)
    total += korvel::audio::WindowReader(f, korvel::model::acoustic::window_settings({})).duration();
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
  korvel::runtime::Session session(o.model,
                                   {.intra_op_threads = o.intra, .inter_op_threads = 1, .prepack_weights = o.prepack});
  const std::string input = session.inputs().front().name;
  constexpr std::size_t width = 96000;

  // Decoded up front: the same windows, in the same batches, that a
  // prediction scores; as there, a batch holds one recording's windows.
  std::vector<std::vector<float>> batches;
  std::size_t windows = 0;
  for (const auto& f : o.files) {
    korvel::audio::WindowReader reader(f, korvel::model::acoustic::window_settings({}));
    korvel::audio::Window w{};
    std::vector<float> current;
    while (reader.next(w)) {
      current.insert(current.end(), w.samples.begin(), w.samples.end());
      ++windows;
      if (current.size() == width * static_cast<std::size_t>(o.batch)) batches.push_back(std::exchange(current, {}));
    }
    if (!current.empty()) batches.push_back(std::move(current));
  }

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
    korvel::audio::WindowReader reader(f, korvel::model::acoustic::window_settings({}));
    korvel::audio::Window w{};
    while (reader.next(w)) ++windows;
  }
  const double wall = seconds_since(start);
  std::printf("{\"wall_s\": %.4f, \"timed_cpu_s\": %.4f, \"windows\": %zu, \"audio_s\": %.3f}\n", wall,
              cpu_seconds() - cpu, windows, audio_seconds(o.files));
  return 0;
}

// The process's anonymous memory, kB: what nobody else shares.
long anonymous_kb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string field; rollup >> field;) {
    long kb = 0;
    if (field == "Anonymous:" && rollup >> kb) return kb;
  }
  return 0;
}

int save(const Options& o) {
  std::filesystem::create_directories(o.out);
  korvel::runtime::Session saving(o.model, {.prepack_weights = o.packed,
                                            .save_optimised_to = std::filesystem::path(o.out) / "model.onnx",
                                            .optimised_weights_name = "weights.bin",
                                            .save_prepacked_weights = o.packed});
  return 0;
}

// Page faults of the process so far that read no disk.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

int start(const Options& o) {
  const long before = anonymous_kb();
  const long faults = minor_faults();
  const auto loading = std::chrono::steady_clock::now();
  const korvel::runtime::Session session(
      o.model, {.intra_op_threads = 1, .inter_op_threads = 1, .prepack_weights = o.prepack, .optimised = true});
  const double load = seconds_since(loading);
  const long loaded = anonymous_kb();
  const long load_faults = minor_faults() - faults;
  constexpr std::int64_t width = 96000;
  std::vector<float> samples(static_cast<std::size_t>(o.batch * width));
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (float& s : samples) s = noise(random);
  const std::int64_t shape[] = {o.batch, width};
  const auto running = std::chrono::steady_clock::now();
  const auto scores = session.run(session.inputs().front().name, samples, shape, {"predictions"}).at(0).values;
  const double run = seconds_since(running);
  if (!o.scores.empty()) {
    std::ofstream(o.scores, std::ios::binary)
        .write(reinterpret_cast<const char*>(scores.data()), static_cast<std::streamsize>(scores.size() * 4));
  }
  std::printf("{\"load_s\": %.4f, \"load_anon_mb\": %.1f, \"load_faults\": %ld, \"run_s\": %.4f, \"anon_mb\": %.1f}\n",
              load, static_cast<double>(loaded - before) / 1024, load_faults, run,
              static_cast<double>(anonymous_kb() - before) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::model::prepare_process();
  Options o;
  if (argc < 2) {
    std::cerr << "usage: bench_acoustic e2e|bare|decode|save|start --model M [--labels L] [--workers N] [--batch B] "
                 "FILE...\n";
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
    else if (i + 1 < argc && arg == "--out") o.out = argv[++i];
    else if (i + 1 < argc && arg == "--scores") o.scores = argv[++i];
    else if (arg == "--no-prepack") o.prepack = false;
    else if (arg == "--packed") o.packed = true;
    else o.files.push_back(arg);
  }
  try {
    if (o.mode == "e2e") return end_to_end(o);
    if (o.mode == "bare") return bare(o);
    if (o.mode == "decode") return decode(o);
    if (o.mode == "save") return save(o);
    if (o.mode == "start") return start(o);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cerr << "unknown mode " << o.mode << "\n";
  return 2;
}
