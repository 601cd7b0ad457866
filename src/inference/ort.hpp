// ONNX Runtime, loaded at run time. This layer is the only code that uses its C API: every
// object ONNX Runtime hands out is owned by one of the move-only types below (released in their
// destructors), and every failure status becomes an error text (ONNX Runtime's own message).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

// Opaque handles of the C API; only ort.cpp looks behind them.
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;

namespace tolvane::inference::ort {

// The C API version this program is written against (ONNX Runtime 1.23).
inline constexpr std::uint32_t kApiVersion = 23;

// Loads the runtime library `path` (a path, or a bare name that the dynamic loader looks up)
// and binds its C API. After a success later calls do nothing; after a failure the next call
// tries again. The library is never unloaded. The error text is the loader's message, followed
// by " (os error <errno>)" when a system error made the library unopenable.
Status load(const std::string& path);
bool is_loaded();
// The loaded runtime's version ("1.23.2"); empty before `load` succeeded.
std::string version();

// Execution providers this build of the runtime offers ("CPUExecutionProvider", ...).
Result<std::vector<std::string>> available_providers();

// Tensor element types, with the values of the ONNX type enumeration.
enum class ElementType : int {
  Undefined = 0, Float = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7,
  String = 8, Bool = 9, Float16 = 10, Double = 11,
};

struct TensorInfo {
  ElementType type = ElementType::Undefined;
  std::vector<std::int64_t> shape;
  std::size_t element_count = 0;
};

// The process-wide runtime environment, made on first use and kept until the process ends.
class Env {
 public:
  static Result<const Env*> shared();
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  friend class Session;
  explicit Env(OrtEnv* raw) : raw_(raw) {}
  OrtEnv* raw_;
};

// Describes where tensor data lives: the process-wide CPU memory description.
class MemoryInfo {
 public:
  static Result<const MemoryInfo*> cpu();
  ~MemoryInfo();
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;

 private:
  friend class Value;
  explicit MemoryInfo(OrtMemoryInfo* raw) : raw_(raw) {}
  OrtMemoryInfo* raw_;
};

// Graph optimisation levels of the C API.
inline constexpr int kOptimizeBasic = 1;
inline constexpr int kOptimizeExtended = 2;
inline constexpr int kOptimizeLayout = 3;
inline constexpr int kOptimizeAll = 99;

class SessionOptions {
 public:
  static Result<SessionOptions> create();
  SessionOptions(SessionOptions&& other) noexcept;
  SessionOptions& operator=(SessionOptions&& other) noexcept;
  ~SessionOptions();

  Status set_graph_optimization_level(int level);
  Status set_intra_op_threads(int threads);
  Status disable_mem_pattern();
  Status set_sequential_execution();
  // The CPU provider allocates without its memory arena.
  Status disable_cpu_mem_arena();
  // A session configuration entry ("session.intra_op.allow_spinning" = "0", ...).
  Status add_config_entry(const std::string& key, const std::string& value);

 private:
  friend class Session;
  explicit SessionOptions(OrtSessionOptions* raw) : raw_(raw) {}
  OrtSessionOptions* raw_ = nullptr;
};

// A value passed to or returned by a run. Tensors made here own their data.
class Value {
 public:
  Value() = default;
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // A tensor of `shape` over `data` (moved in, not copied); the element count must match.
  static Result<Value> tensor(std::vector<float> data, std::vector<std::int64_t> shape);
  static Result<Value> tensor(std::vector<std::int64_t> data, std::vector<std::int64_t> shape);
  static Result<Value> tensor(std::vector<std::uint8_t> data, std::vector<std::int64_t> shape);
  // A half-precision tensor; the values are the raw 16-bit patterns, never converted.
  static Result<Value> tensor_f16(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape);

  bool empty() const { return raw_ == nullptr; }
  Result<TensorInfo> info() const;
  // The elements of a tensor of that type, valid as long as this value; an error for a value
  // of another type.
  Result<std::span<const float>> floats() const;
  Result<std::span<const std::int64_t>> int64s() const;
  Result<std::span<const std::uint8_t>> uint8s() const;
  // The raw 16-bit patterns of a half-precision tensor.
  Result<std::span<const std::uint16_t>> halves() const;

 private:
  friend class Session;
  struct Buffer {
    virtual ~Buffer() = default;
  };
  template <class T>
  static Result<Value> make_tensor(std::vector<T> data, std::vector<std::int64_t> shape, ElementType type);
  template <class T>
  Result<std::span<const T>> elements(ElementType type) const;

  explicit Value(OrtValue* raw) : raw_(raw) {}
  void reset();
  OrtValue* raw_ = nullptr;
  std::unique_ptr<Buffer> buffer_;
};

// An inference session. ONNX Runtime allows concurrent runs of one session; callers that need
// runs in sequence guard it themselves.
class Session {
 public:
  struct Input {
    std::string name;
    const Value* value;
  };

  static Result<Session> from_file(const std::filesystem::path& model, const SessionOptions& options);
  static Result<Session> from_bytes(std::span<const unsigned char> model, const SessionOptions& options);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }
  // The declared type and shape of input `index` (dynamic dimensions are -1; element_count is
  // not filled); nothing when that input is not a tensor.
  Result<std::optional<TensorInfo>> input_info(std::size_t index) const;
  // The model's custom metadata entry `key`; nothing when the model has no such entry.
  Result<std::optional<std::string>> custom_metadata(const std::string& key) const;

  // Runs the model on the named inputs; answers the named outputs in that order (every output
  // of the model when `outputs` is empty).
  Result<std::vector<Value>> run(const std::vector<Input>& inputs, const std::vector<std::string>& outputs = {});

 private:
  explicit Session(OrtSession* raw) : raw_(raw) {}
  Status read_names();
  OrtSession* raw_ = nullptr;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace tolvane::inference::ort
