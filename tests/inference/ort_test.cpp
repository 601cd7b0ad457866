/*
 * Runs the ONNX Runtime wrapper against small fixture models. The fixture loads the runtime first;
 * each model test then builds a Session from a file or from bytes, wraps its inputs as Value
 * tensors, passes them to run by name and reads the outputs back through typed views. Failures at
 * each of these stages are expected as results that hold a text, not as exceptions.
 */
#include "inference/ort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "inference/accel.hpp"
#include "helpers/temp_dir.hpp"

namespace tolvane::inference::ort {
namespace {

const std::filesystem::path kFixtures = TOLVANE_TEST_FIXTURES;

// The runtime must be loaded before a Session or Value is created, so tests of the wrapper go
// through this fixture. A fatal failure in SetUp keeps the test body from running.
class OrtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Status loaded = inference::accel::ensure_onnx_runtime();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }
  static SessionOptions options() {
    auto o = SessionOptions::create();
    // EXPECT is used because the ASSERT macros return void and cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(o.ok());
    return std::move(o).value();
  }
};

TEST_F(OrtTest, RunsAFloatModel) {
  auto session = Session::from_file(kFixtures / "add_one.onnx", options());
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(session->output_names(), std::vector<std::string>{"y"});

  // The element count must equal the product of the shape, here 2 * 4 = 8. The run below gets a
  // pointer to this value, so it has to outlive that call.
  auto x = Value::tensor(std::vector<float>{0, 1, 2, 3, -1, -2, 0.5f, 9}, {2, 4});
  ASSERT_TRUE(x.ok()) << x.error();
  auto out = session->run({{"x", &*x}});
  ASSERT_TRUE(out.ok()) << out.error();
  // No output names were passed, and the model's single output comes back.
  ASSERT_EQ(out->size(), 1u);
  auto info = (*out)[0].info();
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->type, ElementType::Float);
  EXPECT_EQ(info->shape, (std::vector<std::int64_t>{2, 4}));
  auto y = (*out)[0].floats();
  ASSERT_TRUE(y.ok()) << y.error();
  // The model adds one to each element, so -1 becomes 0 and 0.5 becomes 1.5.
  EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{1, 2, 3, 4, 0, -1, 1.5f, 10}));
  // An integer view of a float tensor is refused, not reinterpreted.
  EXPECT_FALSE((*out)[0].int64s().ok());
}

TEST_F(OrtTest, RunsAnInt64ModelFromMemory) {
  std::ifstream in(kFixtures / "add_int64.onnx", std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto session = Session::from_bytes(bytes, options());
  ASSERT_TRUE(session.ok()) << session.error();
  auto ids = Value::tensor(std::vector<std::int64_t>{1, 2, 49406}, {1, 3});
  ASSERT_TRUE(ids.ok()) << ids.error();
  // The second argument asks for outputs by name.
  auto out = session->run({{"ids", &*ids}}, {"ids_plus"});
  ASSERT_TRUE(out.ok()) << out.error();
  auto v = (*out)[0].int64s();
  ASSERT_TRUE(v.ok()) << v.error();
  // This model adds 7, so 49406 gives 49413.
  EXPECT_EQ(std::vector<std::int64_t>(v->begin(), v->end()), (std::vector<std::int64_t>{8, 9, 49413}));
}

TEST_F(OrtTest, FailuresAreErrorTexts) {
  test::TempDir dir;
  const auto corrupt = dir.path() / "corrupt.onnx";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before it is loaded below.
  std::ofstream(corrupt) << "this is not a protobuf model";

  EXPECT_FALSE(Session::from_file(dir.path() / "missing.onnx", options()).ok());
  auto bad = Session::from_file(corrupt, options());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());

  auto session = Session::from_file(kFixtures / "add_one.onnx", options());
  ASSERT_TRUE(session.ok()) << session.error();
  auto x = Value::tensor(std::vector<float>(4, 1.0f), {1, 4});
  ASSERT_TRUE(x.ok());
  auto wrong_input = session->run({{"pixel_values", &*x}});
  ASSERT_FALSE(wrong_input.ok());
  // The error has to quote the unknown name, so that a caller can tell which input or output did
  // not match.
  EXPECT_NE(wrong_input.error().find("pixel_values"), std::string::npos) << wrong_input.error();
  auto wrong_output = session->run({{"x", &*x}}, {"text_embeds"});
  ASSERT_FALSE(wrong_output.ok());
  EXPECT_NE(wrong_output.error().find("text_embeds"), std::string::npos) << wrong_output.error();
  // Four values cannot fill 2 * 3 = 6 places, so this already fails when the tensor is built.
  auto wrong_shape = Value::tensor(std::vector<float>(4, 1.0f), {2, 3});
  EXPECT_FALSE(wrong_shape.ok());
  // Six values do fill this shape, so the tensor is valid by itself and only the run can refuse
  // its width of 3.
  auto wrong_width = Value::tensor(std::vector<float>(6, 1.0f), {2, 3});
  ASSERT_TRUE(wrong_width.ok());
  EXPECT_FALSE(session->run({{"x", &*wrong_width}}).ok());
}

TEST_F(OrtTest, OffersTheCpuProvider) {
  auto providers = available_providers();
  ASSERT_TRUE(providers.ok()) << providers.error();
  EXPECT_NE(std::find(providers->begin(), providers->end(), "CPUExecutionProvider"), providers->end());
  // Finding the prefix at position 0 accepts any patch release of 1.23.
  EXPECT_EQ(version().rfind("1.23.", 0), 0u) << version();
}

}  // namespace
}  // namespace tolvane::inference::ort
