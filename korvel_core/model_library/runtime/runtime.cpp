#include "model_library/runtime/runtime.hpp"

#include <onnxruntime_cxx_api.h>
#include <sched.h>
#if defined(__aarch64__)
#include <sys/auxv.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "model_library/runtime/stft_op.hpp"

namespace korvel::runtime {
namespace {

// ONNX Runtime's threshold for page-aligning a saved external tensor.
constexpr std::size_t PAGE_ALIGNED_ABOVE = std::size_t{1} << 20;

// ONNX Runtime wants one environment per process; it lives until exit. Its own
// log is kept quiet: failures reach callers as exceptions, and the library must
// not write to the console. Every use of ONNX Runtime starts here, so nothing
// reaches it before the telemetry opt-out (made at the program's start).
Ort::Env& environment() {
  static Ort::Env env = [] {
    Ort::Env created(ORT_LOGGING_LEVEL_FATAL, "korvel");
    // A second guard, should a build ignore the variable: no session or
    // inference events are queued after this point.
    created.DisableTelemetryEvents();
    return created;
  }();
  return env;
}

ElementType element_type(ONNXTensorElementDataType type) {
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? ElementType::float32 : ElementType::other;
}

TensorInfo describe(std::string name, const Ort::TypeInfo& type) {
  TensorInfo info;
  info.name = std::move(name);
  if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
    auto tensor = type.GetTensorTypeAndShapeInfo();
    info.type = element_type(tensor.GetElementType());
    info.shape = tensor.GetShape();
  }
  return info;
}

// ONNX Runtime's texts may end in a line break; ours go on after them.
std::string message(const Ort::Exception& e) {
  std::string text = e.what();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The lines of `text` with their blanks trimmed, joined by one blank.
std::string joined_lines(std::string_view text) {
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
      if (!out.empty()) out += ' ';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// Why ONNX Runtime could not load `loaded`, in one line that names the node
// and the reason. Its texts start by naming the path we gave it, which our
// own text names already, and name a node as "Node (NAME) Op (TYPE) REASON"
// or "This is an invalid model. In Node, ("NAME", TYPE, ...) : ... , Error REASON".
std::string load_failure(const Ort::Exception& e, const std::filesystem::path& loaded) {
  const std::string text = joined_lines(e.what());
  std::string_view rest = text;
  for (const std::string& prefix :
       {"Load model from " + loaded.string() + " failed:", "Load model " + loaded.string() + " failed. "}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  const auto node = [](std::string_view name, std::string_view type, std::string_view reason) {
    const std::string which = name.empty() ? "an unnamed " + std::string(type) + " node"
                                           : "node \"" + std::string(name) + "\" (" + std::string(type) + ")";
    return which + ": " + std::string(reason);
  };
  if (rest.starts_with("Node (")) {
    const std::size_t name_end = rest.find(") Op (");
    const std::size_t type_end = name_end == std::string_view::npos ? name_end : rest.find(") ", name_end + 6);
    if (type_end != std::string_view::npos) {
      return node(rest.substr(6, name_end - 6), rest.substr(name_end + 6, type_end - name_end - 6),
                  rest.substr(type_end + 2));
    }
  }
  constexpr std::string_view INVALID = "This is an invalid model. In Node, (\"";
  if (rest.starts_with(INVALID)) {
    const std::size_t name_end = rest.find("\", ", INVALID.size());
    const std::size_t type_end = name_end == std::string_view::npos ? name_end : rest.find(", ", name_end + 3);
    const std::size_t reason = type_end == std::string_view::npos ? type_end : rest.find(", Error ", type_end);
    if (reason != std::string_view::npos) {
      return node(rest.substr(INVALID.size(), name_end - INVALID.size()),
                  rest.substr(name_end + 3, type_end - name_end - 3), rest.substr(reason + 8));
    }
  }
  return std::string(rest);
}

}  // namespace

std::string onnxruntime_version() { return OrtGetApiBase()->GetVersionString(); }

std::string cpu_kind() {
#if defined(__x86_64__)
  // What ONNX Runtime's kernel library tests to pick its kernels, and with
  // them the block sizes of NCHWc layouts and pre-packed weights. Read from
  // CPUID itself: the compilers' __builtin_cpu_supports don't all know the
  // newer features.
  struct Feature {
    unsigned leaf, subleaf;
    int word;  // 0 eax, 1 ebx, 2 ecx, 3 edx
    int bit;
    const char* name;
  };
  static constexpr Feature FEATURES[] = {
      {1, 0, 2, 19, "sse4.1"},   {1, 0, 2, 28, "avx"},        {7, 0, 1, 5, "avx2"},       {1, 0, 2, 12, "fma"},
      {1, 0, 2, 29, "f16c"},     {7, 0, 1, 16, "avx512f"},    {7, 0, 1, 30, "avx512bw"},  {7, 0, 1, 31, "avx512vl"},
      {7, 0, 1, 17, "avx512dq"}, {7, 0, 2, 11, "avx512vnni"}, {7, 1, 0, 5, "avx512bf16"}, {7, 0, 3, 23, "avx512fp16"},
      {7, 1, 0, 4, "avxvnni"},   {7, 0, 3, 24, "amx-tile"},   {7, 0, 3, 25, "amx-int8"},  {7, 0, 3, 22, "amx-bf16"},
  };
  const unsigned top = __get_cpuid_max(0, nullptr);
  std::string kind = "x86_64";
  for (const Feature& f : FEATURES) {
    unsigned regs[4] = {0, 0, 0, 0};
    if (f.leaf > top || !__get_cpuid_count(f.leaf, f.subleaf, &regs[0], &regs[1], &regs[2], &regs[3])) continue;
    if ((regs[f.word] >> f.bit) & 1U) kind += std::string(" ") + f.name;
  }
  return kind;
#elif defined(__aarch64__)
  // The kernel library reads the same capability words, and also picks
  // kernels by the core itself (its implementer and part, the fields of
  // MIDR_EL1 that Linux lists in /proc/cpuinfo): boards with equal
  // capabilities but other cores must not share a copy. Each kind of core
  // counts, as big.LITTLE boards mix two.
  std::string kind =
      "aarch64 hwcap " + std::to_string(::getauxval(AT_HWCAP)) + " hwcap2 " + std::to_string(::getauxval(AT_HWCAP2));
  const auto trimmed = [](std::string text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    return text;
  };
  std::set<std::string> cores;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string implementer;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string field = trimmed(line.substr(0, colon));
    if (field == "CPU implementer") implementer = trimmed(line.substr(colon + 1));
    if (field == "CPU part") cores.insert(implementer + ":" + trimmed(line.substr(colon + 1)));
  }
  for (const std::string& core : cores) kind += " core " + core;
  return kind;
#else
  return "other";
#endif
}

int physical_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return std::max(1u, std::thread::hardware_concurrency());
  }
  // Hyper-threads of one core list the same siblings; count each core once.
  std::set<std::string> cores;
  int cpus = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    ++cpus;
    std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::string list;
    cores.insert(std::getline(siblings, list) ? list : "cpu" + std::to_string(cpu));
  }
  return std::max(1, std::min(cpus, static_cast<int>(cores.size())));
}

namespace {

// The tightest CPU quota of this process's cgroup v2 group and those above
// it, in cores rounded up; nothing when none is set or none can be read.
std::optional<int> cgroup_quota_cores() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(membership, line)) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  if (group.empty()) return std::nullopt;
  std::optional<int> least;
  for (std::filesystem::path at = std::filesystem::path("/sys/fs/cgroup") / group.substr(1);; at = at.parent_path()) {
    std::ifstream limit(at / "cpu.max");
    std::string quota;
    long long period = 0;
    if (limit >> quota >> period && quota != "max" && period > 0) {
      try {
        const long long us = std::stoll(quota);
        const auto cores = static_cast<int>(std::max<long long>(1, (us + period - 1) / period));
        least = least ? std::min(*least, cores) : cores;
      } catch (const std::exception&) {
      }
    }
    if (at == "/sys/fs/cgroup" || !at.has_parent_path() || at.parent_path() == at) break;
  }
  return least;
}

}  // namespace

int usable_cores() {
  const int cores = physical_cores();
  const auto quota = cgroup_quota_cores();
  return quota ? std::max(1, std::min(cores, *quota)) : cores;
}

struct Session::Impl {
  std::filesystem::path model;
  // Before the session: the bytes it was made from, where they are in memory.
  std::shared_ptr<const void> bytes;
  // Before the session: ONNX Runtime needs its custom operators to outlive it.
  std::unique_ptr<StftOperators> stft;
  std::vector<StftNode> stft_nodes;
  Ort::Session session{nullptr};
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;

  const TensorInfo* find(const std::vector<TensorInfo>& list, std::string_view name) const {
    auto it = std::find_if(list.begin(), list.end(), [&](const TensorInfo& t) { return t.name == name; });
    return it == list.end() ? nullptr : &*it;
  }
};

Session::Session(const std::filesystem::path& model, const SessionOptions& options)
    : Session(model, nullptr, options) {}

Session::Session(const ModelInMemory& model, const SessionOptions& options) : Session({}, &model, options) {}

Session::Session(const std::filesystem::path& model, const ModelInMemory* in_memory, const SessionOptions& options)
    : impl_(std::make_unique<Impl>()) {
  if (options.intra_op_threads < 1 || options.inter_op_threads < 1) {
    throw Error("thread counts must be at least 1");
  }
  impl_->model = options.named_as.empty() ? model : options.named_as;
  try {
    Ort::Env& env = environment();
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(options.intra_op_threads);
    so.SetInterOpNumThreads(options.inter_op_threads);
    so.SetExecutionMode(options.inter_op_threads > 1 ? ExecutionMode::ORT_PARALLEL : ExecutionMode::ORT_SEQUENTIAL);
    so.SetGraphOptimizationLevel(options.optimised ? GraphOptimizationLevel::ORT_DISABLE_ALL
                                                   : GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (!options.save_optimised_to.empty()) {
      so.SetOptimizedModelFilePath(options.save_optimised_to.c_str());
      so.AddConfigEntry("session.optimized_model_external_initializers_file_name",
                        options.optimised_weights_name.c_str());
      // ONNX Runtime page-aligns external tensors only above 1 MiB and packs
      // smaller ones back to back, at offsets as odd as the sizes before them.
      // Kernels may load their weights with aligned vector instructions, so
      // only tensors that will be page-aligned leave the graph; the rest are
      // copied into aligned buffers at load, as a plain load does.
      so.AddConfigEntry("session.optimized_model_external_initializers_min_size_in_bytes",
                        std::to_string(PAGE_ALIGNED_ABOVE + 1).c_str());
      if (options.save_prepacked_weights) {
        so.AddConfigEntry("session.save_external_prepacked_constant_initializers", "1");
      }
    }
    if (!options.prepack_weights) {
      so.AddConfigEntry("session.disable_prepacking", "1");
    } else if (options.intra_op_threads > 1) {
      // Packing is a change of layout, the same bytes however it is split;
      // the session's pool packs the weights side by side.
      so.AddConfigEntry("session.prepack.enable_parallel", "1");
    }
    // Idle pool threads sleep instead of spinning: several callers share the
    // pool, and spinning threads would take their cores.
    so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    so.AddConfigEntry("session.inter_op.allow_spinning", "0");
    if (!options.profile_prefix.empty()) so.EnableProfiling(options.profile_prefix.c_str());
    if (options.own_stft_kernel) {
      impl_->stft = std::make_unique<StftOperators>();
      impl_->stft->add_to(so);
    }
    if (in_memory) {
      impl_->bytes = in_memory->owner;
      // Given files in memory (AddExternalInitializersFromFilesInMemory),
      // ONNX Runtime copies every weight into memory of its own: 0.5 GB more
      // per process for the published model, and seconds at each start.
      so.AddConfigEntry("session.model_external_initializers_file_folder_path", in_memory->weights_folder.c_str());
      impl_->session = Ort::Session(env, in_memory->graph.data(), in_memory->graph.size(), so);
    } else {
      impl_->session = Ort::Session(env, model.c_str(), so);
    }
    if (impl_->stft) impl_->stft_nodes = impl_->stft->nodes();

    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < impl_->session.GetInputCount(); ++i) {
      impl_->inputs.push_back(
          describe(impl_->session.GetInputNameAllocated(i, allocator).get(), impl_->session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < impl_->session.GetOutputCount(); ++i) {
      impl_->outputs.push_back(
          describe(impl_->session.GetOutputNameAllocated(i, allocator).get(), impl_->session.GetOutputTypeInfo(i)));
    }
  } catch (const Ort::Exception& e) {
    throw Error("cannot load model " + impl_->model.string() + ": " + load_failure(e, model));
  }
}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

const std::filesystem::path& Session::model_path() const { return impl_->model; }
const std::vector<TensorInfo>& Session::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& Session::outputs() const { return impl_->outputs; }
const TensorInfo* Session::find_output(std::string_view name) const { return impl_->find(impl_->outputs, name); }
const std::vector<StftNode>& Session::stft_nodes() const { return impl_->stft_nodes; }

std::filesystem::path Session::end_profiling() {
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    return impl_->session.EndProfilingAllocated(allocator).get();
  } catch (const Ort::Exception& e) {
    throw Error("cannot end the profile: " + message(e));
  }
}

std::vector<Tensor> Session::run(std::string_view input_name, std::span<const float> values,
                                 std::span<const std::int64_t> shape,
                                 const std::vector<std::string>& output_names) const {
  const TensorInfo* input = impl_->find(impl_->inputs, input_name);
  if (!input) throw Error("the model has no input \"" + std::string(input_name) + "\"");
  if (input->type != ElementType::float32) {
    throw Error("input \"" + input->name + "\" is not float32");
  }
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; }) ||
      std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>()) !=
          static_cast<std::int64_t>(values.size())) {
    throw Error("input of " + std::to_string(values.size()) + " values does not fill shape " + shape_text(shape));
  }
  std::vector<const char*> names;
  for (const auto& name : output_names) {
    const TensorInfo* output = impl_->find(impl_->outputs, name);
    if (!output) throw Error("the model has no output \"" + name + "\"");
    if (output->type != ElementType::float32) throw Error("output \"" + name + "\" is not float32");
    names.push_back(output->name.c_str());
  }

  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // ONNX Runtime only reads inputs; its C API just lacks a const overload.
    auto tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(values.data()), values.size(),
                                                  shape.data(), shape.size());
    const char* in_name = input->name.c_str();
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, &in_name, &tensor, 1, names.data(), names.size());

    std::vector<Tensor> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto info = results[i].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw Error("output \"" + output_names[i] + "\" is not float32");
      }
      const float* data = results[i].GetTensorData<float>();
      out.push_back({output_names[i], info.GetShape(), std::vector<float>(data, data + info.GetElementCount())});
    }
    return out;
  } catch (const Ort::Exception& e) {
    throw Error("inference failed for " + impl_->model.string() + ": " + message(e));
  }
}

}  // namespace korvel::runtime
