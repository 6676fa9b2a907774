// The BirdNET V3.0 model library: acoustic and geo models on ONNX Runtime.
//
//   auto lib = korvel::model::open_library(           // models under the app-data folder
//       [](korvel::model::MessageKind, std::string_view line) { show(line); });
//   auto acoustic = lib->load_acoustic(korvel::model::MODEL_VERSION, korvel::model::MODEL_BACKEND);  // "3.0", "onnx"
//   korvel::model::AcousticSettings s;
//   s.n_workers = 2;
//   acoustic->predict({"a.wav", "b.flac"}, s, [](const korvel::model::FileResult& r) {
//     for (const auto& row : r.to_dataframe().rows) { /* ... */ }
//   });
//
// Thread safety: a loaded model may be shared, but `predict` runs one job at a
// time per model. `on_file_complete` is always called on the thread that called
// `predict`, one call at a time, and `predict` returns only after the last call
// has returned.
//
// The library never prints. What it has to say while it works (download
// progress, waiting for another process, an optimised model copy that could
// not be used) goes to the MessageSink given to `open_library`, on the thread
// that called into the library, one call at a time; without one it is dropped.
//
// Process-wide set-up: a program calls `prepare_process()` once at the start
// of its main, before it starts threads; the library itself changes nothing
// of the process. Privacy: that sets ORT_DISABLE_TELEMETRY=1 (and
// ORT_TELEMETRY_DISABLED=1) in the process environment, which turns ONNX
// Runtime's telemetry uploader off. The network is used only to download
// missing model files.
//
// Failures are `korvel::model::Error`. When the library wrote details to a log
// file, the text names it as "check the logs: <path>.log".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::model {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of an acoustic result table.
struct Detection {
  std::string input;        // the recording, as an absolute path
  double start_time = 0.0;  // seconds from the start of the recording
  double end_time = 0.0;
  std::string species_name;  // label: "Scientific name_Common name"
  double confidence = 0.0;   // NaN for a window that was not scored (the model gave no finite scores)
};

struct ResultTable {
  std::vector<Detection> rows;
  std::size_t size() const { return rows.size(); }
};

// One analysis window of a recording, in time order: its times, whether the
// model scored it, where its rows stand in the recording's table, and the
// further outputs of the same inference that the caller asked for.
struct WindowRecord {
  double start_time = 0.0;  // seconds from the start of the recording
  double end_time = 0.0;
  bool scored = true;         // false: the model gave no finite scores (its one row has a NaN confidence)
  std::size_t first_row = 0;  // its rows in the table: [first_row, first_row + row_count)
  std::size_t row_count = 0;
  // The model's embedding of the window, as it gave it (NaN included), when
  // the prediction asked for embeddings; else empty.
  std::vector<float> embedding;
};

// The result for one finished recording.
struct FileResult {
  ResultTable table;
  std::vector<std::string> inputs;  // the recordings this result covers
  const ResultTable& to_dataframe() const { return table; }
  // Every window of the recording, scored or not, in time order.
  std::vector<WindowRecord> windows;
  double duration_s = 0.0;  // the recording's length in seconds, as decoded
};

// What one acoustic prediction returns.
struct RunResult {
  // Recordings that could not be processed (unreadable, corrupt, empty), as
  // given to `predict`. This library always sets it (empty when every
  // recording was read); a caller still reads nullopt as "no such list", as
  // another implementation of the interface may offer none.
  std::optional<std::vector<std::string>> unprocessed_files;
  const std::optional<std::vector<std::string>>& get_unprocessed_files() const { return unprocessed_files; }
};

// The one model version and backend this library loads, as `load_acoustic`
// and `load_geo` are asked for them, and the models' name in messages.
inline constexpr std::string_view MODEL_VERSION = "3.0";
inline constexpr std::string_view MODEL_BACKEND = "onnx";
inline constexpr std::string_view MODEL_NAME = "BirdNET V3.0";

// V3.0's acoustic model in numbers, said here once: what one window of its
// input is, the band it hears and the width of its embeddings. Buffer sizes
// and the checks of a model's ports follow from these.
struct AcousticModelNumbers {
  int sample_rate;    // Hz; every window is at this rate
  double window_s;    // seconds of audio in one window
  double fmin, fmax;  // Hz, the band the model covers
  std::size_t embedding_width;
  constexpr std::size_t window_samples() const { return static_cast<std::size_t>(sample_rate * window_s); }
};
inline constexpr AcousticModelNumbers ACOUSTIC_MODEL{32000, 3.0, 0, 15000, 1280};

// Consecutive windows may overlap by at least 0 and less than a whole window;
// callers that check settings before loading a model (a command line) ask
// this, so there is one rule.
inline constexpr double ACOUSTIC_WINDOW_SECONDS = ACOUSTIC_MODEL.window_s;
constexpr bool is_valid_overlap(double overlap_s) { return overlap_s >= 0 && overlap_s < ACOUSTIC_WINDOW_SECONDS; }

// The defaults of a prediction, as `birdnet` has them; a command line that
// offers these settings takes its defaults from here.
inline constexpr double DEFAULT_CONFIDENCE_THRESHOLD = 0.1;
inline constexpr double DEFAULT_OVERLAP_S = 0.0;
// The band-pass is the model's whole band unless asked otherwise.
inline constexpr int DEFAULT_BANDPASS_FMIN = static_cast<int>(ACOUSTIC_MODEL.fmin);
inline constexpr int DEFAULT_BANDPASS_FMAX = static_cast<int>(ACOUSTIC_MODEL.fmax);
inline constexpr double DEFAULT_SPEED = 1.0;
inline constexpr int DEFAULT_BATCH_SIZE = 1;

// What a prediction keeps of each window besides its scores' rows. Asking for
// nothing more computes and keeps no more than detections need.
struct AcousticOutputs {
  bool embeddings = false;
};

struct AcousticSettings {
  std::optional<int> top_k;  // none: every species above the threshold
  double default_confidence_threshold = DEFAULT_CONFIDENCE_THRESHOLD;
  double overlap_duration_s = DEFAULT_OVERLAP_S;
  double bandpass_fmin = DEFAULT_BANDPASS_FMIN;
  double bandpass_fmax = DEFAULT_BANDPASS_FMAX;
  double speed = DEFAULT_SPEED;
  // A run scores on one thread per core it may use whatever n_workers says
  // (kept for the callers; it changes neither speed nor results). batch_size
  // is the windows per inference, cut down only where one batch would take
  // more than a quarter of the run's memory budget: a confidence may move by
  // float rounding between batch sizes, never between runs of one.
  int n_workers = 1;
  int batch_size = DEFAULT_BATCH_SIZE;
  AcousticOutputs outputs{};
};

// Why every acoustic prediction refuses `settings`: the text it would fail
// with ("invalid prediction settings: ..."), or nothing. A model also refuses
// a top_k above its number of species. Needs no model, so a caller can refuse
// settings before it loads (and perhaps downloads) one.
std::optional<std::string> acoustic_settings_problem(const AcousticSettings& settings);

using FileCallback = std::function<void(const FileResult&)>;

class AcousticModel {
 public:
  virtual ~AcousticModel() = default;
  // Labels in model order, "Scientific name_Common name".
  virtual const std::vector<std::string>& species_list() const = 0;
  virtual std::filesystem::path model_path() const = 0;
  // The class the model's labels table records for each species, by
  // scientific name ("Turdus merula" -> "Aves"). This library's models read
  // the table beside the model ("labels_raw-*.csv" in the folder above the
  // model file's) and give an empty map when there is none; they throw when
  // the table can't be read, is not UTF-8, or has data rows but no sci_name
  // column.
  virtual std::unordered_map<std::string, std::string> species_classes() const = 0;
  // Analyses `inputs` (path texts) and calls `on_file_complete` once per
  // finished recording. Every window is scored, digital silence included. A
  // recording that can't be read, or whose windows make the model fail, does
  // not fail the run: it is reported by the result's unprocessed files, gets
  // no call, and the model's failure is told as a note. A recording named
  // more than once is analysed once. A window without any
  // finite score is a window not scored: one row with a NaN confidence and no species
  // (and a note, once per recording, where the window is not all zeros); a
  // window with some finite scores keeps them, its other species given with
  // their NaN or infinite confidence as birdnet 1.3 gives them (a note once
  // per recording). A recording's results depend on it, the settings and the
  // CPU kind: not on n_workers, the cores, or the other recordings of the job.
  virtual RunResult predict(const std::vector<std::string>& inputs, const AcousticSettings& settings,
                            const FileCallback& on_file_complete) = 0;
  // The width of the embeddings output. Throws Error naming the model's
  // outputs when it has none, so a job asking for embeddings fails before it
  // reads a recording.
  virtual std::size_t embedding_width() const { throw Error("this model gives no embeddings"); }
};

struct GeoRow {
  std::string species_name;
  double confidence = 0.0;
};

struct GeoTable {
  std::vector<GeoRow> rows;
  std::size_t size() const { return rows.size(); }
};

struct GeoResult {
  GeoTable table;
  const GeoTable& to_dataframe() const { return table; }
};

class GeoModel {
 public:
  virtual ~GeoModel() = default;
  virtual const std::vector<std::string>& species_list() const = 0;
  virtual std::filesystem::path model_path() const = 0;
  // `week` 1 to 48, or nullopt for the whole year. Species below
  // `min_confidence` are left out.
  virtual GeoResult predict(double latitude, double longitude, std::optional<int> week, double min_confidence) = 0;
};

enum class ModelKind { acoustic, geo };

enum class MessageKind {
  progress,  // a download's start, each further tenth of it and its end
  note,      // something that took long or went wrong without stopping the work
};

// Receives one line of text at a time, without its line end.
using MessageSink = std::function<void(MessageKind kind, std::string_view line)>;

// The seam through which the front end reaches the models; tests substitute it.
class Library {
 public:
  virtual ~Library() = default;
  // Makes the files of every named model available before any of them is
  // loaded, so that a command needing several models learns of every missing
  // file in one failure. Loading works without it.
  virtual void prepare(std::span<const ModelKind> kinds) { (void)kinds; }
  virtual std::unique_ptr<AcousticModel> load_acoustic(std::string_view version, std::string_view backend) = 0;
  virtual std::unique_ptr<GeoModel> load_geo(std::string_view version, std::string_view backend) = 0;
};

// BIRDNET_APP_DATA if set, else the user data folder + "birdnet":
// ~/.local/share/birdnet on Linux, ~/Library/Application Support/birdnet on
// macOS, %APPDATA%\birdnet on Windows. The variable is read as `birdnet` 1.3
// reads it (pathlib's expanduser, then resolve), so both share one cache:
// empty means the working folder, a leading "~" or "~user" is that home
// folder, and the result is absolute with its links resolved. Throws Error
// when the home folder can't be found.
std::filesystem::path app_data_folder();

// A model file that a command would download before it can run.
struct MissingFile {
  std::string description;  // "acoustic model v3.0"
  std::filesystem::path path;
};

// The files that loading the named models from the folder `root` (as
// `open_library()` does with `app_data_folder()`) would download; an older
// copy that a run would adopt counts as missing. Looks only: nothing is
// fetched or written. Planning tools use it to tell whether a job would
// download.
std::vector<MissingFile> missing_files(const std::filesystem::path& root, std::span<const ModelKind> kinds);

// Files of one model: the ONNX file and its labels, one label per line.
struct ModelFiles {
  std::filesystem::path model;
  std::filesystem::path labels;
};

// Loads models from explicit files, without looking anything up or downloading.
std::unique_ptr<AcousticModel> load_acoustic_files(const ModelFiles& files);
std::unique_ptr<GeoModel> load_geo_files(const ModelFiles& files);

// The library as the front end uses it: models found in the shared app-data
// folder and downloaded there on first use. Its progress lines and notes go to
// `messages`, or nowhere.
// The process-wide set-up the library needs, once, at the start of main and
// before any thread: ONNX Runtime's telemetry opt-out and libcurl's global
// set-up (which is not thread-safe). Safe to call again.
void prepare_process();

std::unique_ptr<Library> open_library();
std::unique_ptr<Library> open_library(MessageSink messages);

// Removes this process's run logs (the files that failure texts name as
// "check the logs: <path>") from the temporary folder, those a failure text
// named included. For a process that ends at once, without the destructors
// that would remove them: a cancelled job leaves nothing of its own there.
void remove_run_logs() noexcept;

// The release of ONNX Runtime that runs the models, as the library loaded in
// this process reports it ("1.31.1"). Loads no model.
std::string runtime_version();

}  // namespace korvel::model
