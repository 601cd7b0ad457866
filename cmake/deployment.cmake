# Deployment settings: hosts and keys are not code. An empty value makes the feature answer
# "not configured".
set(TOLVANE_MODELS_URL "" CACHE STRING "Base URL of the model host")
set(TOLVANE_MODELS_MIRROR_URL "" CACHE STRING "Base URL of the model mirror host")
set(TOLVANE_UPDATE_ENDPOINT "" CACHE STRING "Update endpoint URL")
set(TOLVANE_UPDATE_PUBKEY "" CACHE STRING "Update signing public key (minisign, Base64)")
set(TOLVANE_MAP_STYLE_URL "" CACHE STRING "Map style URL of the places map")
set(TOLVANE_PLACEHOLDER_IMAGE_ORIGIN "" CACHE STRING "HTTPS origin of the placeholder-image service")

# The build-time project folder: model files, helper programs and ONNX Runtime are also looked
# for here when they are not beside the executable.
set(TOLVANE_PROJECT_DIR "${CMAKE_SOURCE_DIR}")
set(TOLVANE_BUILD_DIR "${CMAKE_BINARY_DIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)
