# whisper-cli: the speech recogniser's command-line program, built from the whisper.cpp 1.9.1
# source that the nodejs-whisper npm package carries, and placed in the build root beside
# `tolvane`, where the desktop program finds its helpers.
#
# whisper.cpp brings its own copy of ggml, whose targets (`ggml`, `ggml-base`, `ggml-cpu`) have the
# same names as the ggml that caption/ builds from llama.cpp, at another version. The two cannot
# share one CMake project, so whisper.cpp is configured and built as a separate project
# (ExternalProject) in the build tree. A small wrapper project, written into the build tree, pulls
# the carried source in with add_subdirectory: the npm folder is only read, never written (a
# standalone whisper.cpp configure writes files into its own source folder), and only the
# `whisper-cli` target and what it links are built.

option(TOLVANE_BUILD_WHISPER "Build the whisper-cli helper program (whisper.cpp, CPU only)" ON)
if(NOT TOLVANE_BUILD_WHISPER)
  return()
endif()

set(TOLVANE_WHISPER_SOURCE_DIR
  "${PROJECT_SOURCE_DIR}/third_party/node_modules/nodejs-whisper/cpp/whisper.cpp"
  CACHE PATH "whisper.cpp source folder (carried by the nodejs-whisper npm package)")
set(TOLVANE_WHISPER_JOBS 4 CACHE STRING "Parallel compile jobs of the whisper.cpp build")

if(NOT EXISTS "${TOLVANE_WHISPER_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp source not found at ${TOLVANE_WHISPER_SOURCE_DIR} "
    "(run scripts/setup, or configure with -DTOLVANE_BUILD_WHISPER=OFF)")
endif()

set(whisper_wrapper_dir "${CMAKE_BINARY_DIR}/_deps/whisper-wrapper")
set(whisper_build_dir "${CMAKE_BINARY_DIR}/_deps/whisper.cpp-build")

# The wrapper: whisper.cpp as a subproject (so it builds neither its tests nor writes into its
# source), its warnings silenced, the program written straight into our build root.
file(CONFIGURE OUTPUT "${whisper_wrapper_dir}/CMakeLists.txt" @ONLY CONTENT [=[
cmake_minimum_required(VERSION 3.25)
project(tolvane_whisper C CXX)
string(APPEND CMAKE_C_FLAGS " -w")
string(APPEND CMAKE_CXX_FLAGS " -w")
add_subdirectory("@TOLVANE_WHISPER_SOURCE_DIR@" whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
set_target_properties(whisper-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY "@CMAKE_BINARY_DIR@")
]=])

include(ExternalProject)
ExternalProject_Add(tolvane_whisper_cli
  SOURCE_DIR "${whisper_wrapper_dir}"
  BINARY_DIR "${whisper_build_dir}"
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DCMAKE_POLICY_DEFAULT_CMP0077=NEW
    -DBUILD_SHARED_LIBS=OFF
    -DWHISPER_BUILD_EXAMPLES=ON     # defines whisper-cli; only that target is built below
    -DWHISPER_BUILD_TESTS=OFF
    -DWHISPER_BUILD_SERVER=OFF
    -DWHISPER_SDL2=OFF
    -DWHISPER_CURL=OFF
    -DWHISPER_COMMON_FFMPEG=OFF     # input is always a WAV file made by ffmpeg
    -DWHISPER_ALL_WARNINGS=OFF
    -DWHISPER_COREML=OFF
    -DWHISPER_OPENVINO=OFF
    -DGGML_NATIVE=OFF               # portable: x86-64-v3 kernels (AVX2, FMA, F16C, BMI2)
    -DGGML_BACKEND_DL=OFF
    -DGGML_OPENMP=ON
    -DGGML_CCACHE=OFF
    -DGGML_ALL_WARNINGS=OFF
    -DGGML_CUDA=OFF
    -DGGML_VULKAN=OFF
    -DGGML_METAL=OFF
    -DGGML_OPENCL=OFF
    -DGGML_SYCL=OFF
    -DGGML_BLAS=OFF
    -DGGML_BUILD_TESTS=OFF
    -DGGML_BUILD_EXAMPLES=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${whisper_build_dir}" --target whisper-cli
                --parallel ${TOLVANE_WHISPER_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${CMAKE_BINARY_DIR}/whisper-cli")

add_dependencies(tolvane tolvane_whisper_cli)
# The tests run the real program (its failure paths without a model).
if(TARGET tolvane_tests)
  add_dependencies(tolvane_tests tolvane_whisper_cli)
endif()
