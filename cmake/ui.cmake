# The web interface: built by Vite from ui/, compressed with brotli and embedded into
# tolvane_core as a generated source file (the asset table).
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
set(UI_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
find_program(NODE_EXECUTABLE node REQUIRED)
set(VITE_JS ${UI_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${VITE_JS})
  message(FATAL_ERROR "Vite not found in ui/node_modules: run scripts/setup first")
endif()
file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS
  ${UI_DIR}/src/* ${UI_DIR}/web/* ${UI_DIR}/public/*)
list(APPEND UI_SOURCES ${UI_DIR}/index.html ${UI_DIR}/vite.config.js ${UI_DIR}/package.json
  ${UI_DIR}/package-lock.json)

add_executable(tolvane_embed_assets ${UI_DIR}/config/embed_assets.cpp)
target_compile_options(tolvane_embed_assets PRIVATE ${TOLVANE_WARNINGS})
target_link_libraries(tolvane_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# The map-tile server's address is built into the interface script; the stamp file makes a
# changed address rebuild the interface.
set(UI_MAP_SERVER_STAMP ${CMAKE_BINARY_DIR}/generated/ui_map_server.txt)
file(CONFIGURE OUTPUT ${UI_MAP_SERVER_STAMP} CONTENT "${TOLVANE_MAP_SERVER}\n")

add_custom_command(
  OUTPUT ${UI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E env TOLVANE_UI_OUT=${UI_OUT} "TOLVANE_MAP_SERVER=${TOLVANE_MAP_SERVER}" ${NODE_EXECUTABLE} ${VITE_JS} build --logLevel warn
  COMMAND tolvane_embed_assets ${UI_OUT} ${UI_ASSETS_CPP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_MAP_SERVER_STAMP} tolvane_embed_assets
  COMMENT "Building and embedding the web interface")
target_sources(tolvane_core PRIVATE ${UI_ASSETS_CPP})

# The interface's own tests: its logic under Vitest, and page flows in Debian's Chromium
# against the built page with a test transport.
find_program(NPX_EXECUTABLE npx)
if(NPX_EXECUTABLE)
  add_test(NAME ui_vitest COMMAND ${NPX_EXECUTABLE} --no-install vitest run WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_vitest PROPERTIES TIMEOUT 300)
  add_test(NAME ui_typecheck COMMAND ${NPX_EXECUTABLE} --no-install tsc -p . WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_typecheck PROPERTIES TIMEOUT 300)
endif()
find_program(CHROMIUM_EXECUTABLE chromium)
if(CHROMIUM_EXECUTABLE)
  add_test(NAME ui_page_flows COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/page_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_page_flows PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  add_test(NAME ui_editor_flows COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/editor_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_editor_flows PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  add_test(NAME ui_editor_export_flows COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/editor_export_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_editor_export_flows PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  add_test(NAME ui_layout_flows COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/layout_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_layout_flows PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  add_test(NAME ui_timeline_flows COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/timeline_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_timeline_flows PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  add_test(NAME ui_editor_tools_flow COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/editor_tools_flow.mjs ${UI_OUT}
           WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_editor_tools_flow PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
  # The places map against a local tile server; it builds its own copy of the interface with
  # that server's address.
  add_test(NAME ui_places_flow COMMAND ${NODE_EXECUTABLE} ${UI_DIR}/tests/places_flow.mjs WORKING_DIRECTORY ${UI_DIR})
  set_tests_properties(ui_places_flow PROPERTIES TIMEOUT 300 ENVIRONMENT "CHROMIUM=${CHROMIUM_EXECUTABLE}")
else()
  message(STATUS "Chromium not found: the interface's page flows are not registered (bash scripts/setup --tests installs it)")
endif()
