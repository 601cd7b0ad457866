# The sharing page: built by Vite from ui/share/ into one self-contained index.html, compressed
# with brotli and embedded into tolvane_core like the main interface.
set(SHARE_OUT ${CMAKE_BINARY_DIR}/share-dist)
set(SHARE_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/share_page_assets.cpp)
file(GLOB SHARE_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/share/*)
list(APPEND SHARE_SOURCES ${UI_DIR}/vite.share.config.js ${UI_DIR}/package-lock.json)
add_custom_command(
  OUTPUT ${SHARE_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E env TOLVANE_SHARE_OUT=${SHARE_OUT} ${NODE_EXECUTABLE} ${VITE_JS} build
          --config vite.share.config.js --logLevel warn
  COMMAND tolvane_embed_assets ${SHARE_OUT} ${SHARE_ASSETS_CPP} share
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${SHARE_SOURCES} tolvane_embed_assets
  COMMENT "Building and embedding the sharing page")
target_sources(tolvane_core PRIVATE ${SHARE_ASSETS_CPP})

# The page in Debian's Chromium at a phone and a desktop viewport against the real server (a test
# helper program).
if(CHROMIUM_EXECUTABLE AND TOLVANE_WITH_TESTS)
  add_test(NAME ui_share_flow
           COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/share_flow.mjs $<TARGET_FILE:tolvane_test_share_server>
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_share_flow PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
endif()
