/*
 * Opens the model, works out which of its tensors carry the audio, the scores and the embeddings,
 * and runs batches of windows through it. A session has to be open before find_ports can inspect
 * it, and inference then addresses tensors by name, as find_ports reports them. Finding the ports
 * may itself run the model, when an output doesn't declare its width. Failures while opening or
 * probing leave as Error, while those of a batch stay runtime::Error. Batch results are checked
 * for size before they are handed on.
 */
#include "model_library/acoustic/session.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model_library/acoustic/rules.hpp"

namespace korvel::model::acoustic {
namespace {

using runtime::shape_text;

// Per output, its width N if it is a float32 [batch, N] output, else nothing.
// Free widths are learnt from one silent window.
std::vector<std::optional<std::int64_t>> score_widths(const runtime::Session& session, const std::string& input_name,
                                                      const std::string& where) {
  const auto& outputs = session.outputs();
  // Runs parallel to the outputs, so callers use one index for both; an entry stays empty for
  // another type or rank.
  std::vector<std::optional<std::int64_t>> widths(outputs.size());
  std::vector<std::string> free;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].type != runtime::ElementType::float32 || outputs[i].shape.size() != 2) continue;
    // A negative dimension is a free one, whose size the model doesn't declare.
    if (outputs[i].shape[1] >= 0) {
      widths[i] = outputs[i].shape[1];
    } else {
      free.push_back(outputs[i].name);
    }
  }
  if (free.empty()) return widths;
  std::vector<runtime::Tensor> probed;
  try {
    // A batch of one suits a free batch dimension as well as one fixed at 1.
    const std::vector<float> probe(WINDOW_SAMPLES, 0.0f);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(WINDOW_SAMPLES)};
    probed = session.run(input_name, probe, shape, free);
  } catch (const runtime::Error& e) {
    throw Error(where + " failed on a test window: " + e.what());
  }
  // Only the free outputs were asked for, so positions here differ from those in `outputs`; the
  // name links the two.
  for (const auto& tensor : probed) {
    if (tensor.shape.size() != 2) continue;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (outputs[i].name == tensor.name) widths[i] = tensor.shape[1];
    }
  }
  return widths;
}

// The output that holds the scores. Published exports of the model differ in
// the names and the order of their outputs (birdnet 1.3 takes output 0 and
// ignores names), so the width decides: the float32 [batch, N] output with one
// score per label. Only among several such outputs does the name
// "predictions" decide, and then the order, as birdnet's output 0 would.
// Embeddings are not used here, so no other output is required.
std::size_t scores_output(const runtime::Session& session, const std::string& input_name, std::size_t n_labels,
                          const std::filesystem::path& labels_file, const std::string& where) {
  const auto& outputs = session.outputs();
  const auto widths = score_widths(session, input_name, where);
  std::vector<std::size_t> fits;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (widths[i] && *widths[i] == static_cast<std::int64_t>(n_labels)) fits.push_back(i);
  }
  // The name is looked for among the fitting outputs only: a "predictions" of another width is
  // passed over, and a single fitting output wins whatever it is called.
  for (std::size_t i : fits) {
    if (outputs[i].name == "predictions") return i;
  }
  if (!fits.empty()) return fits.front();

  std::string found;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto shape = outputs[i].shape;
    // Shows the width learnt from the test window instead of a free dimension, so the message
    // gives the number that failed to match. A width is only known for outputs of rank 2, so
    // shape[1] exists.
    if (widths[i]) shape[1] = *widths[i];
    found += (i ? ", " : "") + outputs[i].name + " " + shape_text(shape) +
             (outputs[i].type == runtime::ElementType::float32 ? "" : " (not float32)");
  }
  throw Error(where + " has no float32 output [batch, " + std::to_string(n_labels) + "] for the " +
              std::to_string(n_labels) + " labels of " + labels_file.string() +
              " (outputs: " + (found.empty() ? "none" : found) + ")");
}

}  // namespace

SessionSetting session_setting(bool through_copy) { return {!through_copy}; }

OpenedModel open_session(const std::filesystem::path& model, const std::filesystem::path& cache,
                         const SessionSetting& setting, const std::filesystem::path& checked_entry) {
  // One thread each, because the parallelism comes from the run's workers, which share the
  // session; scores then don't depend on how a pool would split the arithmetic.
  const runtime::SessionOptions options{
      .intra_op_threads = 1, .inter_op_threads = 1, .prepack_weights = setting.prepack};
  try {
    // An empty `cache` means the model is loaded directly, and `checked_entry` plays no part.
    if (cache.empty()) return {std::make_unique<runtime::Session>(model, options), std::nullopt, false, {}};
    return open_through_cache(model, cache, options, static_cast<std::int64_t>(WINDOW_SAMPLES), checked_entry);
  } catch (const runtime::Error& e) {
    throw Error(e.what());
  }
}

ModelPorts find_ports(const runtime::Session& session, std::size_t n_labels, const std::filesystem::path& labels_file,
                      const std::string& where) {
  // Must come before front(), which is undefined on an empty list.
  if (session.inputs().empty()) throw Error(where + " has no input");
  // The first input, as birdnet 1.3 takes it.
  const runtime::TensorInfo& input = session.inputs().front();
  const auto width = static_cast<std::int64_t>(WINDOW_SAMPLES);
  // A fixed batch other than one would need padded batches; no export has one.
  if (input.type != runtime::ElementType::float32 || input.shape.size() != 2 ||
      (input.shape[1] >= 0 && input.shape[1] != width) || (input.shape[0] >= 0 && input.shape[0] != 1)) {
    throw Error(where + ": expected a float32 input [batch, " + std::to_string(width) + "] or [1, " +
                std::to_string(width) + "], found " + shape_text(input.shape) +
                (input.type == runtime::ElementType::float32 ? "" : " of another type"));
  }
  const std::size_t scores = scores_output(session, input.name, n_labels, labels_file, where);
  // The last value is true only for a batch dimension fixed at 1; a free one is negative and gives
  // false.
  ModelPorts ports{input.name, session.outputs()[scores].name, input.shape[0] == 1};
  const auto& outputs = session.outputs();
  // scores_output returns only an index, so the widths are worked out again here; with free widths
  // this means a second test run.
  const auto widths = score_widths(session, input.name, where);
  std::optional<std::size_t> by_name;
  std::vector<std::size_t> by_width;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Stands before the skips below so that the text lists every output, with its shape as
    // declared.
    ports.outputs_text += (i ? ", " : "") + outputs[i].name + " " + shape_text(outputs[i].shape);
    if (i == scores || !widths[i] || *widths[i] <= 0) continue;
    if (outputs[i].name == "embeddings") by_name = i;
    if (*widths[i] == static_cast<std::int64_t>(EMBEDDING_WIDTH)) by_width.push_back(i);
  }
  // The width is trusted only when a single output has it. With two candidates and no output named
  // "embeddings", the name stays empty and infer_windows returns scores alone.
  if (!by_name && by_width.size() == 1) by_name = by_width.front();
  if (by_name) {
    ports.embeddings_name = outputs[*by_name].name;
    ports.embeddings_width = static_cast<std::size_t>(*widths[*by_name]);
  }
  return ports;
}

// `input` holds the windows back to back, WINDOW_SAMPLES floats each. Without an embeddings output
// the second result is empty, which isn't a failure.
InferredWindows infer_windows(const RunModel& model, std::span<const float> input, std::size_t windows) {
  if (model.embeddings_name.empty()) return {score_windows(model, input, windows), {}};
  const std::int64_t shape[] = {static_cast<std::int64_t>(windows), static_cast<std::int64_t>(WINDOW_SAMPLES)};
  auto out = model.session.run(model.input_name, input, shape, {model.scores_name, model.embeddings_name});
  // Results are read in the order the names were requested. With 4 windows and 1000 labels the
  // scores must number 4000, or cutting them up per window would go out of step.
  if (out.at(0).values.size() != windows * model.labels.size() ||
      out.at(1).values.size() != windows * model.embeddings_width) {
    throw runtime::Error("outputs \"" + model.scores_name + "\" and \"" + model.embeddings_name + "\" gave " +
                         std::to_string(out[0].values.size()) + " and " + std::to_string(out[1].values.size()) +
                         " values for " + std::to_string(windows) + " windows");
  }
  return {std::move(out[0].values), std::move(out[1].values)};
}

std::vector<float> score_windows(const RunModel& model, std::span<const float> input, std::size_t windows) {
  const std::int64_t shape[] = {static_cast<std::int64_t>(windows), static_cast<std::int64_t>(WINDOW_SAMPLES)};
  auto scores = model.session.run(model.input_name, input, shape, {model.scores_name}).at(0);
  if (scores.values.size() != windows * model.labels.size()) {
    throw runtime::Error("output \"" + model.scores_name + "\" gave " + std::to_string(scores.values.size()) +
                         " values for " + std::to_string(windows) + " windows of " +
                         std::to_string(model.labels.size()) + " species");
  }
  // Without the move this would copy: a member of a local isn't moved implicitly on return.
  return std::move(scores.values);
}

}  // namespace korvel::model::acoustic
