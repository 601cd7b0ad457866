// Runs one interface command through the dispatcher's table and waits for its answer (tests only).
#pragma once

#include <future>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::test {

// The command's answer as the page would get it, or nothing when no row handles the name.
inline std::optional<Result<std::string>> dispatch(const std::string& name, util::json payload,
                                                   const app::CommandContext& ctx = {}) {
  std::promise<Result<std::string>> p;
  auto answer = p.get_future();
  platform::shell::Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.respond = [&p](Result<std::string> r) { p.set_value(std::move(r)); };
  if (!app::invoke_handler(std::move(inv), ctx)) return std::nullopt;
  return answer.get();
}

// The same, with the answer parsed; an unhandled name or a failure is the error.
inline Result<util::json> dispatch_json(const std::string& name, util::json payload,
                                        const app::CommandContext& ctx = {}) {
  auto answer = dispatch(name, std::move(payload), ctx);
  if (!answer) return fail("not handled: " + name);
  if (!*answer) return fail(answer->error());
  return util::json::parse(**answer);
}

}  // namespace tolvane::test
