// The FP32 fused multiply-add peak of the CPUs this process may use, for
// bench/run_fma_share_bench.py:
//
//   bench_fma_peak [--threads N] [--seconds S] [--warmup S]
//
// N threads (default: every CPU of the affinity set), thread i pinned to the
// i-th CPU of the set. Each runs CHAINS independent accumulators, so that
// the FMA units never wait on a result, in the widest vectors the CPU has:
// AVX-512, else AVX2 with FMA, NEON on aarch64, else scalar. Every thread
// warms up for --warmup seconds (clocks ramp up and drop under wide vectors)
// before the threads start the timed part together.
//
// Prints one JSON object; an FMA counts 2 FLOP per lane.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// Twelve chains cover a 4-cycle FMA latency on two pipes with room to spare.
constexpr int CHAINS = 12;
// Iterations between two looks at the clock: about a millisecond.
constexpr std::int64_t BLOCK = 1 << 18;

struct Kernel {
  const char* name;
  int lanes;
  // Runs `iterations` x CHAINS FMAs of `lanes` lanes; returns a value that
  // depends on all of them, so the compiler keeps the work.
  float (*run)(std::int64_t iterations);
};

// acc = acc * m + a converges to a / (1 - m): no overflow, no denormals.
constexpr float MUL = 0.999f;
constexpr float ADD = 1e-3f;

#if defined(__x86_64__)
__attribute__((target("avx512f"))) float run_avx512(std::int64_t iterations) {
  __m512 acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
  const __m512 m = _mm512_set1_ps(MUL), a = _mm512_set1_ps(ADD);
  for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (int c = 0; c < CHAINS; ++c) acc[c] = _mm512_fmadd_ps(acc[c], m, a);
  }
  __m512 sum = acc[0];
  for (int c = 1; c < CHAINS; ++c) sum = _mm512_add_ps(sum, acc[c]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  return std::accumulate(lanes, lanes + 16, 0.0f);
}

__attribute__((target("avx2,fma"))) float run_avx2(std::int64_t iterations) {
  __m256 acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
  const __m256 m = _mm256_set1_ps(MUL), a = _mm256_set1_ps(ADD);
  for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (int c = 0; c < CHAINS; ++c) acc[c] = _mm256_fmadd_ps(acc[c], m, a);
  }
  __m256 sum = acc[0];
  for (int c = 1; c < CHAINS; ++c) sum = _mm256_add_ps(sum, acc[c]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return std::accumulate(lanes, lanes + 8, 0.0f);
}
#elif defined(__aarch64__)
float run_neon(std::int64_t iterations) {
  float32x4_t acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = vdupq_n_f32(static_cast<float>(c));
  const float32x4_t m = vdupq_n_f32(MUL), a = vdupq_n_f32(ADD);
  for (std::int64_t i = 0; i < iterations; ++i) {
#pragma GCC unroll 12
    for (int c = 0; c < CHAINS; ++c) acc[c] = vfmaq_f32(a, acc[c], m);
  }
  float32x4_t sum = acc[0];
  for (int c = 1; c < CHAINS; ++c) sum = vaddq_f32(sum, acc[c]);
  return vaddvq_f32(sum);
}
#endif

float run_scalar(std::int64_t iterations) {
  float acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = static_cast<float>(c);
  for (std::int64_t i = 0; i < iterations; ++i) {
    for (float& x : acc) x = std::fma(x, MUL, ADD);
  }
  return std::accumulate(acc, acc + CHAINS, 0.0f);
}

Kernel widest_kernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return {"avx512f", 16, run_avx512};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {"avx2+fma", 8, run_avx2};
#elif defined(__aarch64__)
  return {"neon", 4, run_neon};
#endif
  return {"scalar", 1, run_scalar};
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ThreadResult {
  double fmas = 0;  // vector FMA instructions in the timed part
  double seconds = 0;
  float sink = 0;
  bool pinned = false;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  double seconds = 2.0, warmup = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--threads") threads = std::stoi(argv[++i]);
    else if (i + 1 < argc && arg == "--seconds") seconds = std::stod(argv[++i]);
    else if (i + 1 < argc && arg == "--warmup") warmup = std::stod(argv[++i]);
    else {
      std::cerr << "usage: bench_fma_peak [--threads N] [--seconds S] [--warmup S]\n";
      return 2;
    }
  }
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty()) {
    std::cerr << "bench_fma_peak: cannot read this process's CPU affinity\n";
    return 1;
  }
  if (threads <= 0) threads = static_cast<int>(cpus.size());
  if (threads > static_cast<int>(cpus.size())) {
    std::cerr << "bench_fma_peak: " << threads << " threads but only " << cpus.size()
              << " CPUs in this process's affinity set\n";
    return 1;
  }

  const Kernel kernel = widest_kernel();
  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  std::barrier start_line(threads);
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ThreadResult& r = results[static_cast<std::size_t>(t)];
        r.pinned = pin_to(cpus[static_cast<std::size_t>(t)]);
        const auto warming = std::chrono::steady_clock::now();
        while (seconds_since(warming) < warmup) r.sink += kernel.run(BLOCK);
        start_line.arrive_and_wait();
        const auto timing = std::chrono::steady_clock::now();
        std::int64_t blocks = 0;
        do {
          r.sink += kernel.run(BLOCK);
          ++blocks;
        } while (seconds_since(timing) < seconds);
        r.seconds = seconds_since(timing);
        r.fmas = static_cast<double>(blocks) * static_cast<double>(BLOCK) * CHAINS;
      });
    }
  }

  const double flop_per_fma = 2.0 * kernel.lanes;
  double total = 0, slowest = INFINITY, fastest = 0;
  float sink = 0;
  bool pinned = true;
  for (const auto& r : results) {
    const double gflops = r.fmas * flop_per_fma / r.seconds / 1e9;
    total += gflops;
    slowest = std::min(slowest, gflops);
    fastest = std::max(fastest, gflops);
    sink += r.sink;
    pinned = pinned && r.pinned;
  }
  std::printf(
      "{\"threads\": %d, \"isa\": \"%s\", \"lanes\": %d, \"chains\": %d, \"pinned\": %s, \"first_cpu\": %d, "
      "\"seconds\": %.3f, \"gflops_total\": %.2f, \"gflops_per_core\": %.2f, \"gflops_core_min\": %.2f, "
      "\"gflops_core_max\": %.2f, \"sink\": %.3g}\n",
      threads, kernel.name, kernel.lanes, CHAINS, pinned ? "true" : "false", cpus.front(), seconds, total,
      total / threads, slowest, fastest, static_cast<double>(sink));
  return 0;
}
