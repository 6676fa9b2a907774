// Our STFT kernel against ONNX Runtime's own and against the exact transform
// evaluated in double precision, over every float case of the table. Takes
// minutes under ThreadSanitizer on one thread (label slow).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "stft_cases.hpp"

namespace {

using namespace korvel::test::stft;
using korvel::runtime::Error;
using korvel::runtime::Session;
using korvel::runtime::Tensor;

// The operator's definition, evaluated directly in double precision.
std::vector<double> exact_stft(const Case& c, const std::vector<float>& x) {
  const std::int64_t n = c.frame;
  const std::int64_t frames = (c.length - n) / c.hop + 1;
  const std::int64_t bins = c.onesided ? n / 2 + 1 : n;
  std::vector<double> window(static_cast<std::size_t>(n), 1.0);
  if (c.window == "hann" || c.window == "both") {
    for (std::int64_t i = 0; i < n; ++i) {
      window[static_cast<std::size_t>(i)] =
          static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
    }
  }
  std::vector<std::complex<double>> twiddle(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    twiddle[static_cast<std::size_t>(i)] = std::polar(1.0, -2 * M_PI * static_cast<double>(i) / static_cast<double>(n));
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(BATCH * frames * bins * 2));
  for (std::int64_t b = 0; b < BATCH; ++b) {
    for (std::int64_t f = 0; f < frames; ++f) {
      for (std::int64_t k = 0; k < bins; ++k) {
        std::complex<double> sum = 0;
        for (std::int64_t i = 0; i < n; ++i) {
          sum += static_cast<double>(x[static_cast<std::size_t>(b * c.length + f * c.hop + i)]) *
                 window[static_cast<std::size_t>(i)] * twiddle[static_cast<std::size_t>((k * i) % n)];
        }
        out.push_back(sum.real());
        out.push_back(sum.imag());
      }
    }
  }
  return out;
}

TEST_F(StftTest, OwnKernelMatchesOnnxRuntimeAndTheExactTransform) {
  for (const Case& c : cases_) {
    if (c.kind != "float") continue;
    SCOPED_TRACE(c.name);
    const Session ours(model(c), {});
    ASSERT_EQ(ours.stft_nodes().size(), 1u);
    EXPECT_TRUE(ours.stft_nodes()[0].own_kernel) << ours.stft_nodes()[0].why;

    const auto input = signal(c);
    const Tensor got = run(ours, c, input);
    const std::int64_t bins = c.onesided ? c.frame / 2 + 1 : c.frame;
    EXPECT_EQ(got.shape, (std::vector<std::int64_t>{BATCH, (c.length - c.frame) / c.hop + 1, bins, 2}));
    EXPECT_LT(relative_error(got.values, exact_stft(c, input)), 2e-6);

    const Session theirs(model(c), {.own_stft_kernel = false});
    EXPECT_TRUE(theirs.stft_nodes().empty());
    if (c.window == "implicit") {
      // Without window and frame_length the definition takes the whole signal
      // as one frame; ONNX Runtime's kernel refuses such a node.
      EXPECT_THROW(run(theirs, c, input), Error);
      continue;
    }
    const Tensor reference = run(theirs, c, input);
    ASSERT_EQ(got.shape, reference.shape);
    const std::vector<double> onnx_runtime(reference.values.begin(), reference.values.end());
    EXPECT_LT(relative_error(got.values, onnx_runtime), 1e-4);
  }
}

}  // namespace
