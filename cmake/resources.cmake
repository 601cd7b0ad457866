# ONNX Runtime comes from its npm carrier package into the resource folder onnxruntime/.
set(TOLVANE_NPM_DIR "${CMAKE_SOURCE_DIR}/third_party/node_modules")
set(ORT_SOURCE_LIB "${TOLVANE_NPM_DIR}/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1")
if(NOT EXISTS "${ORT_SOURCE_LIB}")
  message(FATAL_ERROR "ONNX Runtime not found at ${ORT_SOURCE_LIB}: run scripts/setup first")
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.so.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/onnxruntime
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORT_SOURCE_LIB} ${CMAKE_BINARY_DIR}/onnxruntime/
  DEPENDS ${ORT_SOURCE_LIB}
  COMMENT "Copying ONNX Runtime into onnxruntime/")
add_custom_target(tolvane_resources ALL DEPENDS ${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.so.1)
add_dependencies(tolvane tolvane_resources)
