/*
 * Opens the ONNX Runtime shared library, binds its table of C functions and wraps the handles it
 * gives out in C++ owners. A successful load() has to come first: it publishes the table in g_api,
 * and calls made before that answer with a not-loaded error. From there options and the shared
 * environment go into a Session, tensors are wrapped as Value objects, and run() passes their raw
 * handles to the runtime and wraps what comes back. Statuses pass through check(), which frees
 * them and turns them into error texts. The library, the environment and the CPU memory
 * description are kept until the process ends, so the owners can still reach the table when they
 * release their handles.
 */
#include "inference/ort.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// ---------------------------------------------------------------------------------------------
// The C API of ONNX Runtime, as far as this program uses it.
//
// The runtime exports one symbol, OrtGetApiBase; its GetApi(version) answers a table of
// function pointers. The table only grows by appending, so a slot's index is fixed once it is
// published. The slots used here are typed in their ABI order; the ones in between are kept
// as untyped placeholders so that every used slot lands at its index (checked below).
// ---------------------------------------------------------------------------------------------
struct OrtStatus;
// These types are only handled by pointer here, so a declaration is enough; their layout belongs
// to the runtime.
struct OrtRunOptions;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtModelMetadata;
struct OrtTypeInfo;

namespace {

// The fixed int type gives these enums the size of the C enums in the runtime's signatures, so
// they can be passed straight through the function pointers.
enum OrtLoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
enum OrtAllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum OrtMemType : int { kMemTypeDefault = 0 };
enum ExecutionMode : int { kSequential = 0, kParallel = 1 };

using Placeholder = const void*;

// Only ever read through the pointer that GetApi returns. To use another function, split the
// placeholder that covers its index and keep the total count: slots_4_6[3] fills indexes 4, 5 and
// 6, so CreateSession lands at 7. A wrong count would shift the slots after it and call the wrong
// function.
struct OrtApi {
  Placeholder slots_0_1[2];  // CreateStatus, GetErrorCode
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;  // 2
  OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* log_id, OrtEnv** out) noexcept;  // 3
  Placeholder slots_4_6[3];
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                              OrtSession** out) noexcept;  // 7
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, std::size_t model_data_length,
                                       const OrtSessionOptions* options, OrtSession** out) noexcept;  // 8
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                    const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                    std::size_t output_count, OrtValue** outputs) noexcept;  // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out) noexcept;  // 10
  Placeholder slots_11_12[2];
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode mode) noexcept;  // 13
  Placeholder slots_14_16[3];
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options) noexcept;  // 17
  Placeholder slot_18;
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options) noexcept;  // 19
  Placeholder slots_20_22[3];
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, int level) noexcept;  // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;  // 24
  Placeholder slots_25_29[5];
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;  // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;  // 31
  Placeholder slot_32;
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                        OrtTypeInfo** out) noexcept;  // 33
  Placeholder slots_34_35[2];
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                    char** out) noexcept;  // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                     char** out) noexcept;  // 37
  Placeholder slots_38_48[11];
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_length,
                                               const std::int64_t* shape, std::size_t shape_length, int element_type,
                                               OrtValue** out) noexcept;  // 49
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out) noexcept;  // 50
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;  // 51
  Placeholder slots_52_54[3];
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* info,
                                         const OrtTensorTypeAndShapeInfo** out) noexcept;  // 55
  Placeholder slots_56_59[4];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out) noexcept;  // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values,
                              std::size_t count) noexcept;  // 62
  Placeholder slot_63;
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;  // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;  // 65
  Placeholder slots_66_68[3];
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType allocator, OrtMemType mem_type, OrtMemoryInfo** out) noexcept;  // 69
  Placeholder slots_70_75[6];
  // Unlike the Release functions from slot 92 on, this one answers a status, which has to be
  // checked and released like that of any other call.
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;  // 76
  Placeholder slot_77;
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;  // 78
  Placeholder slots_79_91[13];
  void (*ReleaseEnv)(OrtEnv* env) noexcept;  // 92
  void (*ReleaseStatus)(OrtStatus* status) noexcept;  // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* info) noexcept;  // 94
  void (*ReleaseSession)(OrtSession* session) noexcept;  // 95
  void (*ReleaseValue)(OrtValue* value) noexcept;  // 96
  Placeholder slot_97;
  void (*ReleaseTypeInfo)(OrtTypeInfo* info) noexcept;  // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info) noexcept;  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* options) noexcept;  // 100
  Placeholder slots_101_110[10];
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession* session, OrtModelMetadata** out) noexcept;  // 111
  Placeholder slots_112_115[4];
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata* metadata, OrtAllocator* allocator,
                                                     const char* key, char** value) noexcept;  // 116
  Placeholder slot_117;
  void (*ReleaseModelMetadata)(OrtModelMetadata* metadata) noexcept;  // 118
  Placeholder slots_119_124[6];
  OrtStatus* (*GetAvailableProviders)(char*** out, int* count) noexcept;  // 125
  OrtStatus* (*ReleaseAvailableProviders)(char** providers, int count) noexcept;  // 126
  Placeholder slots_127_129[3];
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key, const char* value) noexcept;  // 130
};

// The order of the two members is part of the ABI. GetVersionString does not depend on the API
// version asked for, so load() can still name the library's version when GetApi answers null.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

// With 8-byte pointers, slot 7 must sit at byte 56. The check covers the position only: a wrong
// parameter list in OrtApi still compiles, so signatures must be compared with the C header by
// hand.
#define TOLVANE_ORT_SLOT(name, index) \
  static_assert(offsetof(OrtApi, name) == (index) * sizeof(void*), #name " is not at slot " #index)
TOLVANE_ORT_SLOT(GetErrorMessage, 2);
TOLVANE_ORT_SLOT(CreateEnv, 3);
TOLVANE_ORT_SLOT(CreateSession, 7);
TOLVANE_ORT_SLOT(CreateSessionFromArray, 8);
TOLVANE_ORT_SLOT(Run, 9);
TOLVANE_ORT_SLOT(CreateSessionOptions, 10);
TOLVANE_ORT_SLOT(SetSessionExecutionMode, 13);
TOLVANE_ORT_SLOT(DisableMemPattern, 17);
TOLVANE_ORT_SLOT(DisableCpuMemArena, 19);
TOLVANE_ORT_SLOT(SetSessionGraphOptimizationLevel, 23);
TOLVANE_ORT_SLOT(SetIntraOpNumThreads, 24);
TOLVANE_ORT_SLOT(SessionGetInputCount, 30);
TOLVANE_ORT_SLOT(SessionGetOutputCount, 31);
TOLVANE_ORT_SLOT(SessionGetInputTypeInfo, 33);
TOLVANE_ORT_SLOT(SessionGetInputName, 36);
TOLVANE_ORT_SLOT(SessionGetOutputName, 37);
TOLVANE_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
TOLVANE_ORT_SLOT(IsTensor, 50);
TOLVANE_ORT_SLOT(GetTensorMutableData, 51);
TOLVANE_ORT_SLOT(CastTypeInfoToTensorInfo, 55);
TOLVANE_ORT_SLOT(GetTensorElementType, 60);
TOLVANE_ORT_SLOT(GetDimensionsCount, 61);
TOLVANE_ORT_SLOT(GetDimensions, 62);
TOLVANE_ORT_SLOT(GetTensorShapeElementCount, 64);
TOLVANE_ORT_SLOT(GetTensorTypeAndShape, 65);
TOLVANE_ORT_SLOT(CreateCpuMemoryInfo, 69);
TOLVANE_ORT_SLOT(AllocatorFree, 76);
TOLVANE_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
TOLVANE_ORT_SLOT(ReleaseEnv, 92);
TOLVANE_ORT_SLOT(ReleaseStatus, 93);
TOLVANE_ORT_SLOT(ReleaseMemoryInfo, 94);
TOLVANE_ORT_SLOT(ReleaseSession, 95);
TOLVANE_ORT_SLOT(ReleaseValue, 96);
TOLVANE_ORT_SLOT(ReleaseTypeInfo, 98);
TOLVANE_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
TOLVANE_ORT_SLOT(ReleaseSessionOptions, 100);
TOLVANE_ORT_SLOT(GetAvailableProviders, 125);
TOLVANE_ORT_SLOT(SessionGetModelMetadata, 111);
TOLVANE_ORT_SLOT(ModelMetadataLookupCustomMetadataMap, 116);
TOLVANE_ORT_SLOT(ReleaseModelMetadata, 118);
TOLVANE_ORT_SLOT(ReleaseAvailableProviders, 126);
TOLVANE_ORT_SLOT(AddSessionConfigEntry, 130);
#undef TOLVANE_ORT_SLOT

// Null until load() succeeds, then set once and never cleared. A non-null handle can only have
// come through this table, which is why the destructors and move assignments that test raw_ use
// g_api without testing it too.
std::atomic<const OrtApi*> g_api{nullptr};
std::mutex g_load_mutex;
std::string g_version;  // written once under g_load_mutex before g_api is published

const char* const kNotLoaded = "ONNX Runtime is not loaded";

// Turns a status into an error text and releases it; a null status is success.
tolvane::Status check(const OrtApi* api, OrtStatus* status) {
  if (!status) return {};
  // The message belongs to the status, so it is copied before ReleaseStatus frees it.
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  // Gives the caller something to show even when the runtime left the message blank.
  if (text.empty()) text = "ONNX Runtime failed without a message";
  return tolvane::fail(std::move(text));
}

}  // namespace

namespace tolvane::inference::ort {

// Declares `a`, the bound API table, or returns the not-loaded error.
#define TOLVANE_ORT_API(a)                                 \
  const OrtApi* a = g_api.load(std::memory_order_acquire); \
  if (!a) return fail(kNotLoaded)

// Returns the error text of a failed call (a status that is not null).
#define TOLVANE_ORT_TRY(call)                                     \
  do {                                                            \
    if (OrtStatus* s_ = (call)) return check(a, s_).take_error(); \
  } while (0)

namespace {

// dlopen leaves errno alone, but the loader's message ends with the system error's text when
// one caused the failure ("…: No such file or directory"); the number is found by that text.
int loader_errno(std::string_view message) {
  // Compares the end of the message with the system's text for each code from 1 to 255. On Linux a
  // message ending in ": No such file or directory" matches code 2. The leading ": " makes the
  // text match as a whole last part, not as the tail of a longer phrase.
  for (int code = 1; code < 256; ++code) {
    char buf[256];
    // This form of strerror_r returns the text and may leave buf untouched, so the returned
    // pointer is the one to read.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    if (message.ends_with(std::string(": ") + text)) return code;
  }
  // Zero means that no system error was recognised; load() then adds no number to the message.
  return 0;
}

}  // namespace

Status load(const std::string& path) {
  // Held for the whole load, so two threads cannot both bind the library; the one that waited
  // finds g_api set and returns success without looking at its own path.
  std::lock_guard lock(g_load_mutex);
  if (g_api.load(std::memory_order_acquire)) return {};
  // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load and not some
  // later call. RTLD_LOCAL keeps its symbols from being used to resolve those of other libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears the pending error when it is read, so it is called once and its text is
    // copied straight away.
    const char* err = ::dlerror();
    std::string reason = err ? err : "the dynamic loader gave no reason";
    // The loader names the file first; the caller names it already.
    if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
    if (const int code = loader_errno(reason)) reason += " (os error " + std::to_string(code) + ")";
    return fail(reason);
  }
  // The module stays loaded for the rest of the process, also when binding fails: sessions and
  // handlers of a partly used library must never point into unmapped code.
  auto get_base = reinterpret_cast<const OrtApiBase* (*)() noexcept>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return fail(path + " is not ONNX Runtime (it has no OrtGetApiBase)");
  const OrtApiBase* base = get_base();
  // The fallback to an empty string keeps ver non-null, because it is used to build a std::string
  // below even when base is null.
  const char* ver = base && base->GetVersionString ? base->GetVersionString() : "";
  // The runtime answers null when it is too old to know the requested version, so a library that
  // opens without trouble can still be refused here.
  const OrtApi* table = base ? base->GetApi(kApiVersion) : nullptr;
  if (!table) {
    return fail("ONNX Runtime " + std::string(ver) + " at " + path + " does not offer C API version " +
                std::to_string(kApiVersion));
  }
  // Must come before the store to g_api: the release store makes the finished string visible to
  // any thread that then loads the table with acquire.
  g_version = ver;
  g_api.store(table, std::memory_order_release);
  return {};
}

bool is_loaded() { return g_api.load(std::memory_order_acquire) != nullptr; }

std::string version() {
  // The acquire load in is_loaded() pairs with the store in load(), so the string can be read
  // without the mutex. It does not change afterwards, since later loads return early.
  if (!is_loaded()) return {};
  return g_version;
}

Result<std::vector<std::string>> available_providers() {
  TOLVANE_ORT_API(a);
  char** names = nullptr;
  int count = 0;
  TOLVANE_ORT_TRY(a->GetAvailableProviders(&names, &count));
  std::vector<std::string> out;
  // Each name is copied, because the array and its strings go back to the runtime on the next
  // line.
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  TOLVANE_ORT_TRY(a->ReleaseAvailableProviders(names, count));
  return out;
}

// --- Env -------------------------------------------------------------------------------------

Result<const Env*> Env::shared() {
  static std::mutex mutex;
  // A plain pointer, not a static object, so no destructor runs at process exit while other
  // threads or static objects may still be using the runtime.
  static Env* env = nullptr;  // kept until the process ends, like the library
  std::lock_guard lock(mutex);
  if (env) return const_cast<const Env*>(env);
  // A failure from here on returns with env still null, so the next call tries again.
  TOLVANE_ORT_API(a);
  OrtEnv* raw = nullptr;
  // kLogError sets the lowest severity that gets logged: warnings and informational messages from
  // the runtime are dropped.
  TOLVANE_ORT_TRY(a->CreateEnv(kLogError, "tolvane", &raw));
  env = new Env(raw);
  return const_cast<const Env*>(env);
}

Env::~Env() {
  if (const OrtApi* a = g_api.load()) a->ReleaseEnv(raw_);
}

// --- MemoryInfo ------------------------------------------------------------------------------

Result<const MemoryInfo*> MemoryInfo::cpu() {
  static std::mutex mutex;
  static MemoryInfo* info = nullptr;  // kept until the process ends
  std::lock_guard lock(mutex);
  if (info) return const_cast<const MemoryInfo*>(info);
  TOLVANE_ORT_API(a);
  OrtMemoryInfo* raw = nullptr;
  // This creates a description, not memory. make_tensor passes it along to tell the runtime that
  // the wrapped buffer is ordinary CPU memory.
  TOLVANE_ORT_TRY(a->CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &raw));
  info = new MemoryInfo(raw);
  return const_cast<const MemoryInfo*>(info);
}

MemoryInfo::~MemoryInfo() {
  if (const OrtApi* a = g_api.load()) a->ReleaseMemoryInfo(raw_);
}

// --- SessionOptions --------------------------------------------------------------------------

Result<SessionOptions> SessionOptions::create() {
  TOLVANE_ORT_API(a);
  OrtSessionOptions* raw = nullptr;
  TOLVANE_ORT_TRY(a->CreateSessionOptions(&raw));
  return SessionOptions(raw);
}

// Leaves the source with a null handle, so its destructor does nothing and the options are
// released once.
SessionOptions::SessionOptions(SessionOptions&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

SessionOptions& SessionOptions::operator=(SessionOptions&& other) noexcept {
  if (this != &other) {
    // The old handle is released before the new one is taken; the self-assignment test above keeps
    // that from destroying the handle about to be moved.
    if (raw_) g_api.load()->ReleaseSessionOptions(raw_);
    raw_ = std::exchange(other.raw_, nullptr);
  }
  return *this;
}

SessionOptions::~SessionOptions() {
  if (raw_) g_api.load()->ReleaseSessionOptions(raw_);
}

// Like the other setters, it needs options that still own their handle: after a move raw_ is null,
// and it is passed on unchecked. Settings must be made before the options go to Session::from_file
// or from_bytes, where the session is created from them.
Status SessionOptions::set_graph_optimization_level(int level) {
  TOLVANE_ORT_API(a);
  return check(a, a->SetSessionGraphOptimizationLevel(raw_, level));
}

// Sets how many threads may share the work inside one operator; 0 leaves the choice to the
// runtime.
Status SessionOptions::set_intra_op_threads(int threads) {
  TOLVANE_ORT_API(a);
  return check(a, a->SetIntraOpNumThreads(raw_, threads));
}

// Stops the runtime from planning one memory block ahead from the sizes seen in earlier runs, a
// plan that pays off when input shapes stay the same.
Status SessionOptions::disable_mem_pattern() {
  TOLVANE_ORT_API(a);
  return check(a, a->DisableMemPattern(raw_));
}

// Operators run one after another; the threads set by set_intra_op_threads still work within each
// operator.
Status SessionOptions::set_sequential_execution() {
  TOLVANE_ORT_API(a);
  return check(a, a->SetSessionExecutionMode(raw_, kSequential));
}

Status SessionOptions::disable_cpu_mem_arena() {
  TOLVANE_ORT_API(a);
  return check(a, a->DisableCpuMemArena(raw_));
}

Status SessionOptions::add_config_entry(const std::string& key, const std::string& value) {
  TOLVANE_ORT_API(a);
  return check(a, a->AddSessionConfigEntry(raw_, key.c_str(), value.c_str()));
}

// --- Value -----------------------------------------------------------------------------------

Value::Value(Value&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)), buffer_(std::move(other.buffer_)) {}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Releases the old value and its buffer first. Without the self-assignment test this would
    // destroy the very data being assigned.
    reset();
    raw_ = std::exchange(other.raw_, nullptr);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Value::~Value() { reset(); }

void Value::reset() {
  // The runtime's value refers to our buffer, so it goes first.
  if (raw_) g_api.load()->ReleaseValue(raw_);
  // Clearing the handle makes a second reset() harmless, as when the destructor runs on an emptied
  // value.
  raw_ = nullptr;
  buffer_.reset();
}

// Checks the shape against the data, moves the data into a heap object and lets the runtime wrap
// that memory without copying it. T and type must describe the same element, since nothing here
// compares them.
template <class T>
Result<Value> Value::make_tensor(std::vector<T> data, std::vector<std::int64_t> shape, ElementType type) {
  TOLVANE_ORT_API(a);
  // Starting at 1 makes an empty shape a scalar with one value. A shape of {2, 3} expects 6
  // values, and {1, 0, 64} expects 0, which fits empty data.
  std::size_t expected = 1;
  for (std::int64_t d : shape) {
    // Model inputs report dynamic dimensions as -1; those must be replaced by real sizes first.
    // Cast to an unsigned size, -1 would become a huge count.
    if (d < 0) return fail("tensor dimension " + std::to_string(d) + " is negative");
    expected *= static_cast<std::size_t>(d);
  }
  // The runtime only sees a bare pointer and a length, so a mismatch is caught here with both
  // counts in the message.
  if (expected != data.size()) {
    return fail("tensor of " + std::to_string(data.size()) + " values does not fit its shape of " +
                std::to_string(expected) + " values");
  }
  TOLVANE_TRY_ASSIGN(auto info, MemoryInfo::cpu());

  // Hides T behind Buffer's virtual destructor, so one buffer_ member can own a vector of any
  // element type.
  struct Typed : Buffer {
    explicit Typed(std::vector<T> d) : data(std::move(d)) {}
    std::vector<T> data;
  };
  // An empty tensor (a cache of no positions yet) still hands the runtime a real address.
  if (data.empty()) data.reserve(1);
  // The vector's storage keeps its address through this move and through later moves of the Value,
  // so the pointer given to the runtime stays right.
  auto buffer = std::make_unique<Typed>(std::move(data));
  OrtValue* raw = nullptr;
  // The length is in bytes: 6 floats are passed as 24.
  TOLVANE_ORT_TRY(a->CreateTensorWithDataAsOrtValue(info->raw_, buffer->data.data(),
                                                       buffer->data.size() * sizeof(T), shape.data(), shape.size(),
                                                       static_cast<int>(type), &raw));
  Value v(raw);
  // Ties the buffer's life to the handle. If it stayed in the local variable it would be freed on
  // return while the runtime's value still pointed at it.
  v.buffer_ = std::move(buffer);
  return v;
}

// This and the next three functions are where a C++ type is paired with its ONNX element type; a
// wrong pair would make the runtime misread the bytes.
Result<Value> Value::tensor(std::vector<float> data, std::vector<std::int64_t> shape) {
  return make_tensor(std::move(data), std::move(shape), ElementType::Float);
}

Result<Value> Value::tensor(std::vector<std::int64_t> data, std::vector<std::int64_t> shape) {
  return make_tensor(std::move(data), std::move(shape), ElementType::Int64);
}

Result<Value> Value::tensor(std::vector<std::uint8_t> data, std::vector<std::int64_t> shape) {
  return make_tensor(std::move(data), std::move(shape), ElementType::Uint8);
}

// Has its own name because uint16_t alone could also mean plain Uint16 integers.
Result<Value> Value::tensor_f16(std::vector<std::uint16_t> data, std::vector<std::int64_t> shape) {
  return make_tensor(std::move(data), std::move(shape), ElementType::Float16);
}

namespace {

// The element type and shape that a tensor's type information gives.
Result<TensorInfo> type_and_shape(const OrtApi* a, const OrtTensorTypeAndShapeInfo* shape_info) {
  TensorInfo out;
  int type = 0;
  std::size_t dims = 0;
  TOLVANE_ORT_TRY(a->GetTensorElementType(shape_info, &type));
  // The number of dimensions is needed first, to size the vector that GetDimensions fills. Zero
  // dimensions, a scalar, leave the shape empty.
  TOLVANE_ORT_TRY(a->GetDimensionsCount(shape_info, &dims));
  // Relies on ElementType using the ONNX numbers. A code without a name in the enum is kept as its
  // number, so the type comparison in elements() still works.
  out.type = static_cast<ElementType>(type);
  out.shape.resize(dims);
  TOLVANE_ORT_TRY(a->GetDimensions(shape_info, out.shape.data(), dims));
  return out;
}

}  // namespace

Result<TensorInfo> Value::info() const {
  TOLVANE_ORT_API(a);
  if (!raw_) return fail("the value is empty");
  int is_tensor = 0;
  // Other kinds of value, such as sequences and maps, have no single shape, so they are turned
  // away before the shape is asked for.
  TOLVANE_ORT_TRY(a->IsTensor(raw_, &is_tensor));
  if (!is_tensor) return fail("the value is not a tensor");
  OrtTensorTypeAndShapeInfo* shape_info = nullptr;
  TOLVANE_ORT_TRY(a->GetTensorTypeAndShape(raw_, &shape_info));
  // The shape information is owned by the caller. The guard releases it on each return below,
  // including the early ones hidden in the macros.
  struct Release {
    const OrtApi* a;
    OrtTensorTypeAndShapeInfo* p;
    ~Release() { a->ReleaseTensorTypeAndShapeInfo(p); }
  } release{a, shape_info};

  auto out = type_and_shape(a, shape_info);
  if (!out) return out;
  // type_and_shape leaves the count at 0; it is filled in here, where the value has a concrete
  // shape.
  TOLVANE_ORT_TRY(a->GetTensorShapeElementCount(shape_info, &out.value().element_count));
  return out;
}

template <class T>
Result<std::span<const T>> Value::elements(ElementType type) const {
  // info() also turns away empty values and values that are not tensors, so past this line raw_ is
  // a real tensor.
  TOLVANE_TRY_ASSIGN(auto inf, info());
  // Must come before the cast below, which would otherwise read the bytes as the wrong type.
  if (inf.type != type) {
    return fail("tensor has element type " + std::to_string(static_cast<int>(inf.type)) + ", expected " +
                std::to_string(static_cast<int>(type)));
  }
  TOLVANE_ORT_API(a);
  void* data = nullptr;
  TOLVANE_ORT_TRY(a->GetTensorMutableData(raw_, &data));
  // With no elements the data pointer is of no use, so the span is built without it.
  if (inf.element_count == 0) return std::span<const T>();
  // The span looks straight into the tensor's memory with no copy. Moving the Value keeps it
  // usable, since the handle and buffer move along; destroying or reassigning the Value that holds
  // them does not.
  return std::span<const T>(static_cast<const T*>(data), inf.element_count);
}

Result<std::span<const float>> Value::floats() const { return elements<float>(ElementType::Float); }

Result<std::span<const std::int64_t>> Value::int64s() const { return elements<std::int64_t>(ElementType::Int64); }

Result<std::span<const std::uint8_t>> Value::uint8s() const { return elements<std::uint8_t>(ElementType::Uint8); }

// Returns bit patterns, not numbers: a half-precision 1.0 reads as 0x3C00.
Result<std::span<const std::uint16_t>> Value::halves() const {
  return elements<std::uint16_t>(ElementType::Float16);
}

// --- Session ---------------------------------------------------------------------------------

Result<Session> Session::from_file(const std::filesystem::path& model, const SessionOptions& options) {
  TOLVANE_ORT_API(a);
  // The session is created inside the shared environment, so that must exist first; the first
  // session made in the process creates it.
  TOLVANE_TRY_ASSIGN(auto env, Env::shared());
  OrtSession* raw = nullptr;
  TOLVANE_ORT_TRY(a->CreateSession(env->raw_, model.c_str(), options.raw_, &raw));
  // Takes ownership before the names are read, so a failure in read_names releases the session
  // through the destructor.
  Session s(raw);
  TOLVANE_TRY(s.read_names());
  return s;
}

Result<Session> Session::from_bytes(std::span<const unsigned char> model, const SessionOptions& options) {
  TOLVANE_ORT_API(a);
  TOLVANE_TRY_ASSIGN(auto env, Env::shared());
  OrtSession* raw = nullptr;
  // Takes a pointer and a byte count, so the model needs no terminator and may contain zero bytes.
  TOLVANE_ORT_TRY(a->CreateSessionFromArray(env->raw_, model.data(), model.size(), options.raw_, &raw));
  Session s(raw);
  TOLVANE_TRY(s.read_names());
  return s;
}

Session::Session(Session&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Releases the session held so far; its names are replaced together with the handle, so the
    // lists keep describing the session in raw_.
    if (raw_) g_api.load()->ReleaseSession(raw_);
    raw_ = std::exchange(other.raw_, nullptr);
    inputs_ = std::move(other.inputs_);
    outputs_ = std::move(other.outputs_);
  }
  return *this;
}

Session::~Session() {
  if (raw_) g_api.load()->ReleaseSession(raw_);
}

Status Session::read_names() {
  TOLVANE_ORT_API(a);
  OrtAllocator* allocator = nullptr;
  TOLVANE_ORT_TRY(a->GetAllocatorWithDefaultOptions(&allocator));
  // Appends to the list it is given, so read_names must run once, on a fresh session; a second run
  // would list each name twice. Names are stored by index, so inputs_[i] is the input that
  // input_info(i) describes.
  auto read = [&](bool input, std::vector<std::string>& names) -> Status {
    std::size_t count = 0;
    TOLVANE_ORT_TRY(input ? a->SessionGetInputCount(raw_, &count) : a->SessionGetOutputCount(raw_, &count));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      TOLVANE_ORT_TRY(input ? a->SessionGetInputName(raw_, i, allocator, &name)
                            : a->SessionGetOutputName(raw_, i, allocator, &name));
      names.emplace_back(name);
      // The runtime allocated the name with this allocator, so it must go back there and not to
      // free() or delete. The copy was made on the line before.
      TOLVANE_ORT_TRY(a->AllocatorFree(allocator, name));
    }
    return {};
  };
  TOLVANE_TRY(read(true, inputs_));
  return read(false, outputs_);
}

Result<std::optional<TensorInfo>> Session::input_info(std::size_t index) const {
  TOLVANE_ORT_API(a);
  OrtTypeInfo* type_info = nullptr;
  TOLVANE_ORT_TRY(a->SessionGetInputTypeInfo(raw_, index, &type_info));
  // The guard has to outlive the use of shape_info below, which points into type_info.
  struct Release {
    const OrtApi* a;
    OrtTypeInfo* p;
    ~Release() { a->ReleaseTypeInfo(p); }
  } release{a, type_info};
  // Borrowed from type_info, unlike the one in Value::info, so it must not be released. The cast
  // succeeds with null for an input that is not a tensor.
  const OrtTensorTypeAndShapeInfo* shape_info = nullptr;
  TOLVANE_ORT_TRY(a->CastTypeInfoToTensorInfo(type_info, &shape_info));
  if (!shape_info) return std::optional<TensorInfo>();  // not a tensor input
  TOLVANE_TRY_ASSIGN(auto out, type_and_shape(a, shape_info));
  return std::optional<TensorInfo>(std::move(out));
}

Result<std::optional<std::string>> Session::custom_metadata(const std::string& key) const {
  TOLVANE_ORT_API(a);
  OrtModelMetadata* metadata = nullptr;
  TOLVANE_ORT_TRY(a->SessionGetModelMetadata(raw_, &metadata));
  struct Release {
    const OrtApi* a;
    OrtModelMetadata* p;
    ~Release() { a->ReleaseModelMetadata(p); }
  } release{a, metadata};
  OrtAllocator* allocator = nullptr;
  TOLVANE_ORT_TRY(a->GetAllocatorWithDefaultOptions(&allocator));
  char* value = nullptr;
  TOLVANE_ORT_TRY(a->ModelMetadataLookupCustomMetadataMap(metadata, allocator, key.c_str(), &value));
  // A missing key is not an error: the lookup succeeds and leaves value null. An entry that exists
  // with empty text still comes back as an empty string.
  if (!value) return std::optional<std::string>();
  std::optional<std::string> out{std::string(value)};
  TOLVANE_ORT_TRY(a->AllocatorFree(allocator, value));
  return out;
}

Result<std::vector<Value>> Session::run(const std::vector<Input>& inputs, const std::vector<std::string>& outputs) {
  TOLVANE_ORT_API(a);
  // Both choices are existing vectors, so this only binds a reference. The results follow its
  // order: asking for {"b", "a"} puts "b" at index 0.
  const std::vector<std::string>& wanted = outputs.empty() ? outputs_ : outputs;
  std::vector<const char*> in_names;
  std::vector<const OrtValue*> in_values;
  for (const Input& in : inputs) {
    // Stops a null pointer or a moved-from Value here, with the input's name, before a null handle
    // gets to the runtime.
    if (!in.value || in.value->empty()) return fail("input " + in.name + " has no value");
    // Names and values are parallel arrays, so they must be filled together. The pointers refer to
    // the caller's strings and values, which must stay unchanged until Run returns.
    in_names.push_back(in.name.c_str());
    in_values.push_back(in.value->raw_);
  }
  std::vector<const char*> out_names;
  for (const std::string& name : wanted) out_names.push_back(name.c_str());
  // A null entry asks the runtime to allocate that output itself, so output shapes need not be
  // known beforehand.
  std::vector<OrtValue*> raw_outputs(wanted.size(), nullptr);
  // The null second argument means default run options.
  OrtStatus* status = a->Run(raw_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                out_names.data(), out_names.size(), raw_outputs.data());
  // Own whatever came back before looking at the status, so nothing leaks on failure.
  std::vector<Value> result;
  result.reserve(raw_outputs.size());
  // Outputs get no buffer_, as their memory belongs to the runtime's value. Entries left null by a
  // failed run become empty Values, which release nothing.
  for (OrtValue* v : raw_outputs) result.push_back(Value(v));
  // Reads and frees the status. On an error, result is destroyed on the way out and releases any
  // outputs that were produced.
  TOLVANE_TRY(check(a, status));
  return result;
}

#undef TOLVANE_ORT_TRY
#undef TOLVANE_ORT_API

}  // namespace tolvane::inference::ort
