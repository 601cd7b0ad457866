# Sanitizer builds of our own code (make sanitize): TOLVANE_SANITIZE=address,undefined or thread.
# The flags reach every target that links tolvane_core (the program, the tests, the test helper
# programs); third-party code (llama.cpp, whisper.cpp) and the build-time tools stay as they are.
# Every finding ends the process, so a test that meets one fails. The code is optimised at -O1,
# the sanitizers' usual level, and debug information is kept to line tables, enough for the
# reports' stacks: both keep the build short and its folder small.
set(TOLVANE_SANITIZE "" CACHE STRING "Sanitizers for our own code: address,undefined or thread")
if(TOLVANE_SANITIZE)
  if(NOT TOLVANE_SANITIZE MATCHES "^(address,undefined|address|undefined|thread)$")
    message(FATAL_ERROR "TOLVANE_SANITIZE must be address,undefined or thread, not ${TOLVANE_SANITIZE}")
  endif()
  set(flags -fsanitize=${TOLVANE_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  if(TOLVANE_SANITIZE MATCHES "undefined")
    list(APPEND flags -fno-sanitize-recover=undefined)
  endif()
  target_compile_options(tolvane_deps INTERFACE ${flags})
  target_link_options(tolvane_deps INTERFACE -fsanitize=${TOLVANE_SANITIZE})
  message(STATUS "Sanitizers on our code: ${TOLVANE_SANITIZE}")
endif()

# ThreadSanitizer does not see how the system oneTBB hands work and results between its threads.
# Its headers then report each hand-over (a task spawned, a worker's part done, the wait over)
# through the ITT API, and the test run (make tsan) loads tests/tsan_itt.c as the collector that
# passes them on to the sanitizer. The other builds keep the headers' default.
if(TOLVANE_SANITIZE STREQUAL "thread")
  target_compile_definitions(tolvane_deps INTERFACE TBB_USE_PROFILING_TOOLS=2)
  add_library(tolvane_tsan_itt SHARED tests/tsan_itt.c)
  set_target_properties(tolvane_tsan_itt PROPERTIES C_VISIBILITY_PRESET hidden
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
