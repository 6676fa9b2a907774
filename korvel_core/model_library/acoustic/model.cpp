// The acoustic model on ONNX Runtime: its session, kept across jobs while the
// setting holds, and each job handed to the pipeline (pipeline.hpp).
#include "model_library/acoustic/model.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/paths.hpp"
#include "model_library/acoustic/pipeline.hpp"
#include "model_library/acoustic/run_log.hpp"
#include "model_library/acoustic/session.hpp"
#include "model_library/files/labels_table.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"
#include "model_library/runtime/runtime.hpp"

namespace korvel::model {
namespace {

using acoustic::SessionSetting;

// The model and its session as the jobs share them.
struct Shared {
  std::filesystem::path model;
  std::filesystem::path cache;  // of optimised copies; empty: none
  std::vector<std::string> labels;
  acoustic::ModelPorts ports;
  std::unique_ptr<runtime::Session> session;
  SessionSetting session_setting;
  bool session_logged = false;              // its STFT nodes left to ONNX Runtime are in a run log
  std::optional<std::string> session_note;  // why its optimised copy was not used
  std::filesystem::path checked_entry;      // the copy a session was made from, checked then
  std::string copy_built_because;           // why that copy was made anew; empty: it was there
};

class OnnxAcousticModel final : public AcousticModel {
 public:
  OnnxAcousticModel(Shared shared, MessageSink messages) : shared_(std::move(shared)), messages_(std::move(messages)) {
    report_session_note();
  }

  const std::vector<std::string>& species_list() const override { return shared_.labels; }
  std::filesystem::path model_path() const override { return shared_.model; }
  std::unordered_map<std::string, std::string> species_classes() const override {
    return species_classes_beside(shared_.model);
  }
  std::size_t embedding_width() const override {
    if (shared_.ports.embeddings_name.empty()) {
      throw Error("acoustic model " + shared_.model.string() +
                  " gives no embeddings: it has no float32 [batch, N] output named \"embeddings\" or " +
                  std::to_string(acoustic::EMBEDDING_WIDTH) +
                  " wide besides its scores (outputs: " + shared_.ports.outputs_text + ")");
    }
    return shared_.ports.embeddings_width;
  }

  RunResult predict(const std::vector<std::string>& inputs, const AcousticSettings& settings,
                    const FileCallback& on_file_complete) override {
    std::lock_guard job(job_);
    RunLog log("korvel_acoustic");
    try {
      acoustic::check_settings(settings, shared_.labels.size());
    } catch (const Error& e) {
      log.error(e.what());
      throw Error(log.failure_text(e.what()));
    }
    // A recording named twice (in any spelling of its path) is analysed once,
    // as birdnet 1.3 does.
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const auto& input : inputs) {
      if (seen.insert(common::absolute_text(input)).second) unique.push_back(input);
    }
    // A model that takes one window per run gets batches of one, which give
    // the bytes of batch_size 1.
    AcousticSettings run_settings = settings;
    if (shared_.ports.one_window_at_a_time && settings.batch_size > 1) {
      run_settings.batch_size = 1;
      if (!batch_note_told_ && messages_) {
        messages_(MessageKind::note, "Note: the acoustic model takes one window at a time (its input is [1, " +
                                         std::to_string(acoustic::WINDOW_SAMPLES) + "]); batch_size " +
                                         std::to_string(settings.batch_size) + " runs as 1");
      }
      batch_note_told_ = true;
    }
    const acoustic::RunPlan plan =
        acoustic::plan_run(run_settings, unique.size(), runtime::usable_cores(), acoustic::batch_memory_budget());
    // Pre-packing is fixed when a session is made: another setting gets a
    // fresh session, the old one released first so memory never doubles.
    const SessionSetting setting = acoustic::session_setting(!shared_.cache.empty());
    if (!shared_.session || shared_.session_setting != setting) {
      shared_.session.reset();
      try {
        auto opened = acoustic::open_session(shared_.model, shared_.cache, setting, shared_.checked_entry);
        shared_.session = std::move(opened.session);
        shared_.session_note = std::move(opened.note);
        shared_.checked_entry = std::move(opened.entry);
        shared_.copy_built_because = std::move(opened.built_because);
      } catch (const Error& e) {
        log.error(e.what());
        throw Error(log.failure_text(e.what()));
      }
      shared_.session_setting = setting;
      shared_.session_logged = false;
    }
    if (!shared_.session_logged) {
      report_session_note();
      if (shared_.session_note) log.warning(*shared_.session_note);
      if (!shared_.copy_built_because.empty()) {
        log.info("optimised copy " + shared_.checked_entry.string() + " made anew: " + shared_.copy_built_because);
      }
      for (const auto& node : shared_.session->stft_nodes()) {
        if (!node.own_kernel) log.info("STFT node " + node.name + " runs on ONNX Runtime's own kernel: " + node.why);
      }
      shared_.session_logged = true;
    }
    acoustic::RunModel run_model{*shared_.session, shared_.ports.input_name, shared_.ports.scores_name, shared_.labels};
    if (settings.outputs.embeddings) {
      run_model.embeddings_width = embedding_width();
      run_model.embeddings_name = shared_.ports.embeddings_name;
    }
    return acoustic::run_pipeline(
        run_model, unique, run_settings, plan, log, on_file_complete ? on_file_complete : [](const FileResult&) {},
        messages_);
  }

 private:
  // Tells the caller why the optimised copy was not used, once per model: a
  // session made later for another pre-packing setting meets the same trouble (its
  // note differs only in the names of its temporary files), and its run log
  // has the note anyway.
  void report_session_note() {
    if (!shared_.session_note || !messages_ || note_reported_) return;
    messages_(MessageKind::note, "Note: " + *shared_.session_note);
    note_reported_ = true;
  }

  Shared shared_;
  MessageSink messages_;
  bool note_reported_ = false;
  bool batch_note_told_ = false;
  std::mutex job_;
};

}  // namespace

std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files) { return load_acoustic_files(files, {}); }

std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files, const std::filesystem::path& cache,
                                                   MessageSink messages) {
  const std::string where = "acoustic model " + files.model.string();
  auto labels = read_labels(files.labels);
  // Made for one window at a time, the default; predict remakes it for
  // another setting.
  const SessionSetting setting = acoustic::session_setting(!cache.empty());
  auto opened = acoustic::open_session(files.model, cache, setting);
  auto ports = acoustic::find_ports(*opened.session, labels.size(), files.labels, where);
  return std::make_unique<OnnxAcousticModel>(
      Shared{files.model, cache, std::move(labels), std::move(ports), std::move(opened.session), setting, false,
             std::move(opened.note), std::move(opened.entry), std::move(opened.built_because)},
      std::move(messages));
}

}  // namespace korvel::model
