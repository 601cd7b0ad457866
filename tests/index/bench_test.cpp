/*
 * Checks the machine benchmark at two levels. The BenchReport tests feed fixed BenchInputs to
 * bench_report and compare the estimates, the recommended model, the machine values and the JSON
 * text, so they don't depend on the machine. The BenchmarkMachine tests run the real measurement,
 * once with the fixture model and once with no model, and can therefore check just bounds, the
 * core count and whether an embedder was left in the state's slot.
 */
#include "index/bench.hpp"

#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"

namespace tolvane::index {
namespace {

const std::filesystem::path kFixtures = TOLVANE_TEST_FIXTURES;

// Figures as the report rounds them. The minutes fit 30 divided by the unrounded rate: a rate
// shown as 0.9 goes with 35.0 minutes, where 30 / 0.9 would give 33.3.
struct RowExpect {
  double est_fps;
  double est_min_per_hour;
  bool enabled;
};

// The middle model's rate is 1000 / frame_ms, so 100 ms gives 10.0 and 400 ms gives 2.5. A frame
// time of 0 means unknown: the rates are 0 instead of a division by zero, and the first model
// stays enabled and recommended. The demonstration ignores the 5 ms passed in and reports 66.7.
TEST(BenchReport, EstimatesAndRecommendsFromTheFrameTime) {
  struct Case {
    const char* name;
    BenchInputs in;
    double frame_ms, eff_tflops;
    const char* recommended;
    const char* tier;
    RowExpect rows[3];  // mobileclip-s2, siglip-b16, siglip-so400m
  } cases[] = {
      {"100 ms", {"cpu", 4, 0, 100}, 100.0, 0.2, "siglip-b16", "Balanced",
       {{7.0, 4.3, true}, {10.0, 3.0, true}, {0.9, 35.0, false}}},
      {"400 ms", {"cpu", 4, 0, 400}, 400.0, 0.05, "mobileclip-s2", "Lite",
       {{1.8, 17.1, true}, {2.5, 12.0, false}, {0.2, 139.8, false}}},
      {"unknown", {"cpu", 4, 0, 0}, 0.0, 0.0, "mobileclip-s2", "Lite",
       {{0.0, 0.0, true}, {0.0, 0.0, false}, {0.0, 0.0, false}}},
      {"demo", {"cpu", 64, 1ull << 40, 5, false, true}, 66.7, 0.3, "siglip-b16", "Balanced",
       {{10.5, 2.9, true}, {15.0, 2.0, true}, {1.3, 23.3, false}}},
  };
  for (const Case& c : cases) {
    const BenchReport r = bench_report(c.in);
    EXPECT_EQ(r.frame_ms, c.frame_ms) << c.name;
    EXPECT_EQ(r.eff_tflops, c.eff_tflops) << c.name;
    EXPECT_EQ(r.recommended_model, c.recommended) << c.name;
    EXPECT_EQ(r.machine_tier, c.tier) << c.name;
    ASSERT_EQ(r.models.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.models[i].est_fps, c.rows[i].est_fps) << c.name << " row " << i;
      EXPECT_EQ(r.models[i].est_min_per_hour, c.rows[i].est_min_per_hour) << c.name << " row " << i;
      EXPECT_EQ(r.models[i].enabled, c.rows[i].enabled) << c.name << " row " << i;
    }
    EXPECT_FALSE(r.models[2].available) << c.name;
  }
}

TEST(BenchReport, MachineValues) {
  // A brand of nothing but white space counts as unknown, and the memory is rounded to one
  // decimal, not cut, which would give 16.0.
  BenchInputs in{"   \t ", 12, 17179869184ull + 64424510ull, 100};  // 16.06 GiB
  BenchReport r = bench_report(in);
  EXPECT_EQ(r.cpu, "未知 CPU");
  EXPECT_EQ(r.cores, 12u);
  EXPECT_EQ(r.ram_gb, 16.1);
  EXPECT_EQ(r.device, "cpu");
  in.cpu_brand = "  Some CPU @ 3GHz \n";
  in.gpu = true;
  in.demo = true;
  r = bench_report(in);
  EXPECT_EQ(r.cpu, "Apple M2");
  EXPECT_EQ(r.cores, 8u);
  EXPECT_EQ(r.ram_gb, 16.0);
  EXPECT_EQ(r.device, "gpu");  // the real device, even in the demonstration
  // The demonstration replaces the brand, so the trimming of the real one shows only once it is
  // off.
  in.demo = false;
  EXPECT_EQ(bench_report(in).cpu, "Some CPU @ 3GHz");
}

TEST(BenchReport, JsonKeepsTheKeyOrder) {
  // rfind with position 0 tests for a prefix. The comparison ends after the first model, so the
  // text of the later rows is left open.
  const std::string json = util::dump_compact(bench_report_json(bench_report({"x", 2, 1ull << 30, 100})));
  EXPECT_EQ(json.rfind(R"({"cpu":"x","cores":2,"ram_gb":1.0,"frame_ms":100.0,"eff_tflops":0.2,"device":"cpu",)"
                       R"("machine_tier":"Balanced","recommended_model":"siglip-b16","models":[{"id":"mobileclip-s2",)"
                       R"("name":"MobileCLIP-S2","tier":"Lite","params_m":99,"dim":512,"gflops":4.0,"quality":"",)"
                       R"("map":0.503,"top1":0.579,"est_fps":7.0,"est_min_per_hour":4.3,"download_mb":405,)"
                       R"("min_tflops":0.0,"enabled":true,"available":true,"installed":false},)",
                       0),
            0u)
      << json;
}

TEST(BenchmarkMachine, MeasuresWithTheInstalledModelAndKeepsItCached) {
  test::TempDir tmp;
  settings::AppState state;
  auto json = benchmark_machine(state, model::ModelApp::rooted(tmp.path(), kFixtures));
  ASSERT_TRUE(json) << json.error();
  auto parsed = util::parse_json(*json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["device"], "cpu");
  // Zero is allowed, since a very small fixture model may finish in a time that rounds to 0.0.
  EXPECT_GE((*parsed)["frame_ms"].get<double>(), 0.0);
  EXPECT_EQ((*parsed)["cores"].get<unsigned>(), logical_processors());
  EXPECT_NE(model::embedder_slot(state).get(), nullptr);
}

TEST(BenchmarkMachine, WithoutAModelEstimatesFromTheComputeProbe) {
  test::TempDir tmp, empty_project;
  settings::AppState state;
  // Neither folder holds a model, so the estimate has to come from the probe and the embedder slot
  // must stay empty.
  auto json = benchmark_machine(state, model::ModelApp::rooted(tmp.path(), empty_project.path()));
  ASSERT_TRUE(json) << json.error();
  auto parsed = util::parse_json(*json);
  ASSERT_TRUE(parsed);
  // The probe runs on this machine's CPU, so some positive estimate comes out.
  EXPECT_GT((*parsed)["frame_ms"].get<double>(), 0.0);
  EXPECT_EQ(model::embedder_slot(state).get(), nullptr);
}

}  // namespace
}  // namespace tolvane::index
