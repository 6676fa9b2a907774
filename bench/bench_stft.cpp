// Times a model whose STFT runs on our kernel or on ONNX Runtime's, for
// bench/run_stft_bench.py:
//
//   bench_stft run  --model M --kernel ours|ort --batch B --samples N --threads T --repeats R
//       load once, one untimed warm-up run, then R timed runs of a batch of
//       B signals of N samples
//   bench_stft load --model M --kernel ours|ort
//       only the load
//   --profile PREFIX (with run): ONNX Runtime's per-node profile of all runs,
//       warm-up included, goes to a JSON file starting with PREFIX
//
// Prints one JSON object: load seconds, the timed runs' seconds, the
// process's peak resident memory in bytes and the profile's file, if any.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model_library/runtime/runtime.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

int usage() {
  std::cerr << "usage: bench_stft run|load --model M --kernel ours|ort [--batch B] [--samples N] "
               "[--threads T] [--repeats R]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::runtime::opt_out_of_telemetry();
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string model, kernel = "ours", profile;
  int batch = 16, samples = 96000, threads = 1, repeats = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--model") model = value;
    else if (flag == "--kernel") kernel = value;
    else if (flag == "--batch") batch = std::stoi(value);
    else if (flag == "--samples") samples = std::stoi(value);
    else if (flag == "--threads") threads = std::stoi(value);
    else if (flag == "--repeats") repeats = std::stoi(value);
    else if (flag == "--profile") profile = value;
    else return usage();
  }
  if ((mode != "run" && mode != "load") || model.empty() || (kernel != "ours" && kernel != "ort")) return usage();

  try {
    const auto start = std::chrono::steady_clock::now();
    korvel::runtime::Session session(model, {.intra_op_threads = threads,
                                             .inter_op_threads = 1,
                                             .own_stft_kernel = kernel == "ours",
                                             .profile_prefix = profile});
    const double load = seconds_since(start);
    std::vector<double> runs;
    if (mode == "run") {
      std::vector<float> signal(static_cast<std::size_t>(batch) * static_cast<std::size_t>(samples));
      for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = 0.3f * std::sin(0.01f * static_cast<float>(i % 96000)) + 0.01f * static_cast<float>(i % 7);
      }
      const std::int64_t shape[] = {batch, samples};
      const std::string input = session.inputs().at(0).name;
      const std::string output = session.outputs().at(0).name;
      // 2-D models take [batch, samples]; the one-node STFT models take [batch, samples, 1].
      const bool three_d = session.inputs()[0].shape.size() == 3;
      const std::int64_t shape3[] = {batch, samples, 1};
      auto once = [&] {
        if (three_d) return session.run(input, signal, shape3, {output});
        return session.run(input, signal, shape, {output});
      };
      once();  // warm-up
      for (int r = 0; r < repeats; ++r) {
        const auto t = std::chrono::steady_clock::now();
        once();
        runs.push_back(seconds_since(t));
      }
    }
    std::string list;
    for (double r : runs) list += (list.empty() ? "" : ", ") + std::to_string(r);
    const std::string profile_file = profile.empty() ? "" : session.end_profiling().string();
    std::printf("{\"load_s\": %f, \"run_s\": [%s], \"peak_rss\": %ld, \"profile\": \"%s\"}\n", load, list.c_str(),
                peak_rss_bytes(), profile_file.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_stft: " << e.what() << "\n";
    return 1;
  }
}
