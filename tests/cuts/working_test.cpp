// The editor's unsaved work kept by the back end, through the interface's commands.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "cuts/working.hpp"
#include "helpers/dispatch.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::cuts {
namespace {

namespace fs = std::filesystem;
using util::json;

// Walks one state through keep, load, replace, refuse and drop in a single temporary data folder,
// so each step relies on what the steps before it left on disk.
TEST(WorkingState, KeptLoadedReplacedAndDroppedThroughTheCommands) {
  test::TempDir tmp;
  const app::CommandContext ctx{nullptr, platform::AppDirs::rooted(tmp.path())};
  const fs::path file = *ctx.dirs.app_data() / "working.json";
  auto load = [&] { return test::dispatch_json("load_working_state", json::object(), ctx).value(); };
  EXPECT_TRUE(load().is_null());
  EXPECT_FALSE(working_state_kept(ctx.dirs));

  // The null `id` sits inside the object and must come back unchanged; only a null in place of the
  // whole state drops it.
  const json first = {{"project", {{"id", nullptr}, {"name", ""}}}, {"draft", {{"clips", json::array({1, 2})}}}};
  ASSERT_TRUE(test::dispatch_json("keep_working_state", {{"state", first}}, ctx));
  EXPECT_EQ(load(), first);
  EXPECT_TRUE(working_state_kept(ctx.dirs));

  // A write cut off by a kill leaves its temporary file; what was kept before still reads.
  ASSERT_TRUE(util::write_file(fs::path(file.string() + ".tmp"), R"({"draft":{"cl)"));
  EXPECT_EQ(load(), first);
  const json second = {{"draft", {{"clips", json::array({3})}}}, {"baseline", "{}"}};
  ASSERT_TRUE(test::dispatch_json("keep_working_state", {{"state", second}}, ctx));
  EXPECT_EQ(load(), second);
  // The second keep succeeded despite the leftover temporary file and left none behind.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Only an object is kept; null drops it, twice without harm.
  for (const json& bad : {json("text"), json::array(), json(3)}) {
    auto r = test::dispatch_json("keep_working_state", {{"state", bad}}, ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `state` for command `keep_working_state`")) << r.error();
  }
  // A refused value must leave the state kept before it untouched.
  EXPECT_EQ(load(), second);
  // The first pass drops `second`; the next finds nothing kept and must still succeed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::dispatch_json("keep_working_state", {{"state", nullptr}}, ctx));
  EXPECT_TRUE(load().is_null());
  EXPECT_FALSE(working_state_kept(ctx.dirs));
}

TEST(WorkingState, ADamagedFileIsSetAsideAndReadsAsNone) {
  test::TempDir tmp;
  const auto dirs = platform::AppDirs::rooted(tmp.path());
  const fs::path file = *dirs.app_data() / "working.json";
  for (const char* text : {"{\"draft\":", "[1,2]"}) {
    // The first text is not complete JSON; the second parses but is an array, not an object.
    ASSERT_TRUE(util::write_file(file, text));
    // Ask before loading: a damaged file still counts as kept until the load moves it away.
    EXPECT_TRUE(working_state_kept(dirs));
    EXPECT_TRUE(load_working_state(dirs).is_null()) << text;
    EXPECT_FALSE(fs::exists(file));
  }
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    aside += e.path().filename().string().starts_with("working.json.damaged-");
  // One file per round: the second must not overwrite the first, though both are set aside moments
  // apart.
  EXPECT_EQ(aside, 2);
}

}  // namespace
}  // namespace tolvane::cuts
