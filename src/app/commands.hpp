// The command dispatcher: the fixed table of the interface's 69 commands, the readers of
// their arguments, and `invoke_handler`, which the shell calls for every invocation. Quick
// commands answer on the delivering (IPC) thread; task commands run on the shared runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/db.hpp"
#include "settings/settings.hpp"
#include "inference/models.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::app {

struct CommandContext {
  std::shared_ptr<settings::AppState> state;
  platform::AppDirs dirs = platform::AppDirs::system();
  // The resource folder installed beside the executable (preset voices); none: that folder.
  std::optional<std::filesystem::path> resource_dir;
  // The model catalogue the commands read the model folders against (tests give their own).
  std::span<const inference::models::ModelSpec> model_catalogue = inference::models::catalogue();
  // Where the chat service's key is kept (tests give their own).
  settings::KeyStore* chat_keys = &settings::system_key_store();
};

// A body's answer: a value written as compact JSON (declared key order), or a failure text.
using CommandValue = Result<util::ordered_json>;
// `args` holds each argument by its key, as read (absent optionals as null).
using QuickBody = std::function<CommandValue(const util::json& args, const CommandContext& ctx)>;
using TaskBody = std::function<platform::runtime::Task<CommandValue>(util::json args, CommandContext ctx)>;

enum class ArgKind {
  Text,        // a JSON string
  OptText,     // a string, absent or null
  TextList,    // an array of strings
  Number,      // any JSON number, as a 64-bit float
  OptWhole,    // a non-negative integer, absent or null
  OptPort,     // an integer 0..65535, absent or null
  SmallWhole,  // an integer 0..255
  OptBool,     // true or false, absent or null
  Any,         // any JSON value, passed on unchanged
  Record,      // a JSON object, read by the owning module
};

struct ArgSpec {
  std::string key;
  ArgKind kind;
};

struct CommandSpec {
  std::string name;
  bool task = false;
  std::vector<ArgSpec> args;
  QuickBody quick;  // for quick commands
  TaskBody async;   // for task commands
  // Neither body: the serving module is not built yet; the command answers
  // "not available yet: <name>" after reading its arguments.
};

// The 69 commands, in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads a command's arguments in table order; the first one that cannot be read fails with
// "invalid args `<key>` for command `<name>`: <reason>".
Result<util::json> read_args(const CommandSpec& spec, const util::json& payload, bool bytes_payload);

// Runs a synchronous body as a task on the blocking pool.
TaskBody on_blocking_pool(QuickBody body);

// Handles one invocation: false (nothing answered) when the name is not a command.
bool invoke_handler(platform::shell::Invocation inv, const CommandContext& ctx);

// Reads the arguments, runs the body (on the runtime for a task command) and answers. A body
// that throws is logged as a panic line and answered with "internal error in <name>: …".
void run_command(const CommandSpec& spec, platform::shell::Invocation inv, const CommandContext& ctx);

// Bodies of the dispatcher's own commands.
CommandValue open_external(std::string_view url);

}  // namespace tolvane::app
