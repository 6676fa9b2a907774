#include "model_library/runtime/stft_op.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_library/runtime/stft.hpp"

namespace korvel::runtime {
namespace {

// ONNX Runtime's pool runs a ParallelFor's tasks and joins them before it
// returns, through synchronisation that ThreadSanitizer can't see (the
// library is not instrumented), so it would take a later write to a signal
// for a race with a task's read of it. These annotations tell it of the join;
// in other builds they are nothing.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_THREAD_SANITIZER 1
#endif
#endif
#ifdef KORVEL_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void task_done(void* job) { __tsan_release(job); }
void tasks_joined(void* job) { __tsan_acquire(job); }
#else
void task_done(void*) {}
void tasks_joined(void*) {}
#endif

constexpr int FIRST_OPSET = 17;  // STFT entered ONNX with opset 17

// Every element type pair the operator allows: ONNX Runtime builds the node's
// schema from the custom operators registered under its name, so leaving a
// type out would make models of that type fail to load.
constexpr std::array SIGNAL_TYPES = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE,
                                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16};
constexpr std::array LENGTH_TYPES = {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64};

std::string type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bfloat16";
    default:
      return "type " + std::to_string(static_cast<int>(type));
  }
}

bool present(const Ort::KernelContext& ctx, std::size_t index) {
  return index < ctx.GetInputCount() && static_cast<const OrtValue*>(ctx.GetInput(index)) != nullptr;
}

// frame_step and frame_length: scalars (or one-element tensors) of int32 or int64.
std::int64_t scalar(const Ort::ConstValue& value, const char* what) {
  auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementCount() != 1) throw stft::InvalidCall(std::string(what) + " must be a scalar");
  return info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? value.GetTensorData<std::int32_t>()[0]
                                                                      : value.GetTensorData<std::int64_t>()[0];
}

class Kernel {
 public:
  Kernel(const OrtKernelInfo* info, ONNXTensorElementDataType signal_type, ONNXTensorElementDataType length_type,
         StftOperators& owner) {
    Ort::ConstKernelInfo kernel_info(info);
    try {
      onesided_ = kernel_info.GetAttribute<std::int64_t>("onesided") != 0;
    } catch (const Ort::Exception&) {
      onesided_ = true;  // the operator's default
    }
    StftNode node;
    node.name = kernel_info.GetNodeName();
    if (node.name.empty()) node.name = "producing " + kernel_info.GetOutputName(0);

    auto type_info = kernel_info.GetInputTypeInfo(0);
    auto tensor = type_info.GetTensorTypeAndShapeInfo();
    const auto shape = tensor.GetShape();
    if (signal_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      node.why = "signal of " + type_name(signal_type);
    } else if (shape.size() == 3 && shape[2] == 2) {
      node.why = "complex signal";
    }
    own_ = node.why.empty();
    node.own_kernel = own_;
    // A signal whose last dimension is only known at run time may still turn
    // out complex: such a node keeps the way back too, if it can.
    const bool maybe_complex = shape.size() != 2 && (shape.size() != 3 || shape[2] < 0);
    if (!own_ || maybe_complex) {
      try {
        const char* names[] = {"T1", "T2"};
        const ONNXTensorElementDataType types[] = {signal_type, length_type};
        const std::int64_t onesided = onesided_ ? 1 : 0;
        Ort::OpAttr attribute("onesided", &onesided, 1, OrtOpAttrType::ORT_OP_ATTR_INT);
        onnx_runtime_ = Ort::Op::Create(info, "STFT", "", FIRST_OPSET, names, types, 2, &attribute, 1, 4, 1);
      } catch (const Ort::Exception&) {
        if (!own_) throw;  // a complex signal at run time will then be refused
      }
    }
    owner.record(std::move(node));
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* context) noexcept {
    try {
      compute(context);
      return nullptr;
    } catch (const stft::InvalidCall& e) {
      return Ort::Status(("STFT: " + std::string(e.what())).c_str(), ORT_INVALID_ARGUMENT).release();
    } catch (const Ort::Exception& e) {
      return Ort::Status(e).release();
    } catch (const std::exception& e) {
      return Ort::Status(("STFT: " + std::string(e.what())).c_str(), ORT_FAIL).release();
    }
  }

 private:
  struct Job {
    const stft::Geometry* geometry;
    const float* signal;
    std::span<const float> window;
    float* out;
    std::mutex mutex;
    std::exception_ptr failure;
  };

  void compute(OrtKernelContext* context) {
    Ort::KernelContext ctx(context);
    const auto signal = ctx.GetInput(0);
    const auto signal_shape = signal.GetTensorTypeAndShapeInfo().GetShape();
    std::optional<std::int64_t> window_length;
    if (present(ctx, 2)) {
      const auto window_shape = ctx.GetInput(2).GetTensorTypeAndShapeInfo().GetShape();
      if (window_shape.size() != 1) throw stft::InvalidCall("window must have rank 1");
      window_length = window_shape[0];
    }
    std::optional<std::int64_t> frame_length;
    if (present(ctx, 3)) frame_length = scalar(ctx.GetInput(3), "frame_length");
    const stft::Geometry g =
        stft::geometry(signal_shape, scalar(ctx.GetInput(1), "frame_step"), window_length, frame_length, onesided_);
    const std::int64_t out_shape[] = {g.batch, g.frames, g.bins, 2};
    auto out = ctx.GetOutput(0, out_shape, 4);

    if (!own_ || g.components != 1) {
      if (!onnx_runtime_) throw stft::InvalidCall("complex signals are not supported here");
      std::array<const OrtValue*, 4> inputs{};
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (present(ctx, i)) inputs[i] = ctx.GetInput(i);
      }
      OrtValue* outputs[] = {out};
      onnx_runtime_.Invoke(context, inputs.data(), inputs.size(), outputs, 1);
      return;
    }
    if (g.output_size() == 0) return;

    Job job{&g, signal.GetTensorData<float>(), {}, out.GetTensorMutableData<float>(), {}, {}};
    if (window_length) {
      job.window = {ctx.GetInput(2).GetTensorData<float>(), static_cast<std::size_t>(*window_length)};
    }
    // One task per signal of the batch, spread over the session's threads.
    auto task = [](void* data, std::size_t b) {
      auto& j = *static_cast<Job*>(data);
      try {
        stft::compute(*j.geometry, j.signal, j.window, static_cast<std::int64_t>(b), static_cast<std::int64_t>(b) + 1,
                      j.out);
      } catch (...) {
        std::lock_guard lock(j.mutex);
        if (!j.failure) j.failure = std::current_exception();
      }
      task_done(&j);
    };
    if (g.batch == 1) {
      task(&job, 0);
    } else {
      ctx.ParallelFor(task, static_cast<std::size_t>(g.batch), 0, &job);
    }
    tasks_joined(&job);
    if (job.failure) std::rethrow_exception(job.failure);
  }

  bool onesided_ = true;
  bool own_ = false;
  Ort::Op onnx_runtime_{nullptr};
};

}  // namespace

struct StftOperators::Op : Ort::CustomOpBase<Op, Kernel, /*WithStatus=*/true> {
  Op(ONNXTensorElementDataType signal, ONNXTensorElementDataType length, StftOperators& owner)
      : signal_type(signal), length_type(length), owner_(owner) {
    start_ver_ = FIRST_OPSET;
    // ONNX Runtime builds one schema for all the operators registered under
    // the name and may call any one's function for a node of any type, so it
    // takes the output's type from the node's signal.
    OrtCustomOp::InferOutputShapeFn = &Op::infer_shape;
  }

  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const noexcept {
    try {
      *kernel = new Kernel(info, signal_type, length_type, owner_);  // ONNX Runtime owns it from here
      return nullptr;
    } catch (const Ort::Exception& e) {
      return Ort::Status(e).release();
    } catch (const std::exception& e) {
      return Ort::Status(("STFT: " + std::string(e.what())).c_str(), ORT_FAIL).release();
    }
  }
  const char* GetName() const { return "STFT"; }
  std::size_t GetInputTypeCount() const { return 4; }  // signal, frame_step, window, frame_length
  ONNXTensorElementDataType GetInputType(std::size_t i) const { return i % 2 == 0 ? signal_type : length_type; }
  OrtCustomOpInputOutputCharacteristic GetInputCharacteristic(std::size_t i) const {
    return i < 2 ? INPUT_OUTPUT_REQUIRED : INPUT_OUTPUT_OPTIONAL;
  }
  std::size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(std::size_t) const { return signal_type; }

  // The output's rank and what of its shape the inputs' shapes tell: the
  // optimisations after the node (NCHWc layouts for a convolution stack,
  // pooling) need at least the rank. The number of frames depends on
  // frame_step's value, which shape inference doesn't see, so it stays open;
  // so do the bins without a window of known size, and a batch the signal
  // leaves open. ONNX Runtime writes a dimension without a symbolic name as
  // its value, so an open one gets a name of its own: as the value -1 it
  // would be taken for a size, and a dense layer over frames x bins would
  // fail to load.
  static OrtStatusPtr infer_shape(const OrtCustomOp* op, OrtShapeInferContext* context) {
    try {
      const OrtApi& api = Ort::GetApi();
      // The context owns the shape records it hands out.
      const auto input = [&](std::size_t index) {
        OrtTensorTypeAndShapeInfo* raw = nullptr;
        Ort::ThrowOnError(api.ShapeInferContext_GetInputTypeShape(context, index, &raw));
        return Ort::ConstTensorTypeAndShapeInfo(raw);
      };
      const auto signal = input(0);
      const auto signal_dims = signal.GetShape();
      if (signal_dims.size() != 2 && signal_dims.size() != 3) {
        return Ort::Status("STFT: signal must have rank 2 or 3", ORT_INVALID_ARGUMENT).release();
      }
      std::vector<const char*> signal_names(signal_dims.size(), nullptr);
      signal.GetSymbolicDimensions(signal_names.data(), signal_names.size());

      bool onesided = true;  // the operator's default
      const OrtOpAttr* attribute = nullptr;
      const Ort::Status found(api.ShapeInferContext_GetAttribute(context, "onesided", &attribute));
      if (found.IsOK() && attribute) {
        std::int64_t value = 1;
        std::size_t size = 0;
        Ort::ThrowOnError(api.ReadOpAttr(attribute, ORT_OP_ATTR_INT, &value, sizeof value, &size));
        onesided = value != 0;
      }
      std::int64_t bins = -1;
      std::size_t count = 0;
      Ort::ThrowOnError(api.ShapeInferContext_GetInputCount(context, &count));
      if (count > 2) {
        try {
          const auto window = input(2).GetShape();
          if (window.size() == 1 && window[0] > 0) bins = onesided ? window[0] / 2 + 1 : window[0];
        } catch (const Ort::Exception&) {
          // an optional input left out: the bins stay open
        }
      }

      OrtTensorTypeAndShapeInfo* raw = nullptr;
      Ort::ThrowOnError(api.CreateTensorTypeAndShapeInfo(&raw));
      const Ort::TensorTypeAndShapeInfo out(raw);
      Ort::ThrowOnError(api.SetTensorElementType(raw, signal.GetElementType()));
      StftOperators& owner = static_cast<const Op*>(op)->owner_;
      const std::int64_t dims[] = {signal_dims[0], -1, bins, 2};
      std::array<std::string, 4> names{signal_names[0] ? signal_names[0] : "", "", "", ""};
      const char* what[] = {"batch", "frames", "bins", ""};
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (dims[i] < 0 && names[i].empty()) names[i] = owner.unknown_dimension(what[i]);
      }
      std::array<const char*, 4> name_texts{names[0].c_str(), names[1].c_str(), names[2].c_str(), names[3].c_str()};
      Ort::ThrowOnError(api.SetDimensions(raw, dims, 4));
      Ort::ThrowOnError(api.SetSymbolicDimensions(raw, name_texts.data(), name_texts.size()));
      return api.ShapeInferContext_SetOutputTypeShape(context, 0, raw);
    } catch (const Ort::Exception& e) {
      return Ort::Status(e).release();
    } catch (const std::exception& e) {
      return Ort::Status(("STFT: " + std::string(e.what())).c_str(), ORT_FAIL).release();
    }
  }

  ONNXTensorElementDataType signal_type;
  ONNXTensorElementDataType length_type;

 private:
  StftOperators& owner_;
};

StftOperators::StftOperators() {
  for (auto signal : SIGNAL_TYPES) {
    for (auto length : LENGTH_TYPES) {
      ops_.push_back(std::make_unique<Op>(signal, length, *this));
      domain_.Add(ops_.back().get());
    }
  }
}

StftOperators::~StftOperators() = default;

void StftOperators::add_to(Ort::SessionOptions& options) { options.Add(domain_); }

void StftOperators::record(StftNode node) {
  std::lock_guard lock(mutex_);
  // Constant folding may build a node's kernel once more; one entry suffices.
  auto same = [&](const StftNode& n) { return n.name == node.name; };
  if (std::none_of(nodes_.begin(), nodes_.end(), same)) nodes_.push_back(std::move(node));
}

std::string StftOperators::unknown_dimension(std::string_view what) {
  return "stft_" + std::string(what) + "_" + std::to_string(++unknown_dimensions_);
}

std::vector<StftNode> StftOperators::nodes() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

}  // namespace korvel::runtime
