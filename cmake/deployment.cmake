# Deployment settings: hosts and keys are not code. An empty value makes the feature answer
# "not configured".
set(TOLVANE_MODELS_URL "" CACHE STRING "Base URL of the model host")
set(TOLVANE_MODELS_MIRROR_URL "" CACHE STRING "Base URL of the model mirror host")
set(TOLVANE_UPDATE_ENDPOINT "" CACHE STRING "Update endpoint URL")
set(TOLVANE_UPDATE_PUBKEY "" CACHE STRING "Update signing public key (minisign, Base64)")
set(TOLVANE_MAP_SERVER "" CACHE STRING
    "Base URL of the vector map-tile server of the places map (its dark style at /styles/dark)")
set(TOLVANE_PLACEHOLDER_IMAGE_ORIGIN "" CACHE STRING "HTTPS origin of the placeholder-image service")

# The build-time project folder: model files, helper programs and ONNX Runtime are also looked
# for here when they are not beside the executable.
set(TOLVANE_PROJECT_DIR "${CMAKE_SOURCE_DIR}")
set(TOLVANE_BUILD_DIR "${CMAKE_BINARY_DIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_config.hpp @ONLY)

# SHA-256 digests of the files the model host serves, as `sha256sum` prints them with paths
# "<model id>/<file name>". They belong to the host like its URL; a file without a digest is
# never downloaded.
set(TOLVANE_MODELS_DIGESTS "" CACHE FILEPATH "Digest list of the model host's files (sha256sum format)")
set(TOLVANE_MODEL_DIGEST_ENTRIES "")
if(TOLVANE_MODELS_DIGESTS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOLVANE_MODELS_DIGESTS}")
  file(STRINGS "${TOLVANE_MODELS_DIGESTS}" _digest_lines)
  foreach(_line IN LISTS _digest_lines)
    if(_line MATCHES "^[ \t]*$")
      continue()
    endif()
    if(NOT _line MATCHES "^([0-9a-f]+)[ \t]+\\*?([A-Za-z0-9._-]+)/([A-Za-z0-9._-]+)[ \t]*$")
      message(FATAL_ERROR "${TOLVANE_MODELS_DIGESTS}: not a digest line: ${_line}")
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" _len)
    if(NOT _len EQUAL 64)
      message(FATAL_ERROR "${TOLVANE_MODELS_DIGESTS}: not a SHA-256 digest: ${_line}")
    endif()
    string(APPEND TOLVANE_MODEL_DIGEST_ENTRIES "    {\"${CMAKE_MATCH_2}\", \"${CMAKE_MATCH_3}\", \"${CMAKE_MATCH_1}\"},\n")
  endforeach()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/model_digests.hpp.in
               ${CMAKE_BINARY_DIR}/generated/model_digests.hpp @ONLY)
