# THIRD_PARTY_NOTICES.txt beside the program: every third-party component the programs ship,
# link or run, with the licence texts their npm packages, carried sources and Debian copyright
# files hold. Made after the programs are linked, since the Debian libraries named are the ones
# the programs really load.
set(TOLVANE_NOTICES ${CMAKE_BINARY_DIR}/THIRD_PARTY_NOTICES.txt)
set(notices_args --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --out ${TOLVANE_NOTICES}
    --elf $<TARGET_FILE:tolvane> --elf ${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.so.1)
set(notices_depends ${CMAKE_SOURCE_DIR}/scripts/make_notices.py ${CMAKE_SOURCE_DIR}/ui/package-lock.json
    ${CMAKE_SOURCE_DIR}/third_party/package-lock.json $<TARGET_FILE:tolvane>
    ${CMAKE_BINARY_DIR}/onnxruntime/libonnxruntime.so.1)
if(TARGET tolvane-caption)
  list(APPEND notices_args --elf $<TARGET_FILE:tolvane-caption>
       --llama ${TOLVANE_LLAMA_SOURCE_DIR} --llama-commit ${TOLVANE_LLAMA_COMMIT})
  list(APPEND notices_depends $<TARGET_FILE:tolvane-caption>)
endif()
if(TARGET tolvane_whisper_cli)
  list(APPEND notices_args --elf ${CMAKE_BINARY_DIR}/whisper-cli --whisper ${TOLVANE_WHISPER_SOURCE_DIR})
  list(APPEND notices_depends ${CMAKE_BINARY_DIR}/whisper-cli)
endif()
add_custom_command(
  OUTPUT ${TOLVANE_NOTICES}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/make_notices.py ${notices_args}
  DEPENDS ${notices_depends}
  COMMENT "Writing the third-party notices")
add_custom_target(tolvane_notices ALL DEPENDS ${TOLVANE_NOTICES})
