# The preset voice recordings, spoken by espeak-ng at build time (no recordings of real people
# are shipped) and converted to 24 kHz mono 16-bit WAV, into the resource folder voices/.
find_program(ESPEAK_NG espeak-ng REQUIRED)
find_program(FFMPEG_FOR_VOICES ffmpeg REQUIRED)
set(TOLVANE_VOICE_TEXT
    "This is the reference voice for narration. It reads a few calm sentences at an even pace, so that the speech model can follow its pitch, tone and rhythm.")
# id | espeak-ng voice with variant | pitch | words per minute
set(TOLVANE_VOICES
    "aria|en-us+f3|62|160"
    "liam|en-gb+m3|38|150"
    "sage|en-gb-scotland+f4|75|140"
    "nova|en-us+m7|25|170")
set(TOLVANE_VOICE_FILES)
foreach(entry ${TOLVANE_VOICES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 id)
  list(GET fields 1 voice)
  list(GET fields 2 pitch)
  list(GET fields 3 speed)
  set(out ${CMAKE_BINARY_DIR}/voices/voice_${id}.wav)
  set(raw ${CMAKE_BINARY_DIR}/voices/espeak_${id}.wav)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/voices
    COMMAND ${ESPEAK_NG} -v ${voice} -p ${pitch} -s ${speed} -w ${raw} "${TOLVANE_VOICE_TEXT}"
    COMMAND ${FFMPEG_FOR_VOICES} -v error -y -i ${raw} -ac 1 -ar 24000 -c:a pcm_s16le ${out}
    COMMAND ${CMAKE_COMMAND} -E remove ${raw}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/voices.cmake
    COMMENT "Speaking the preset voice ${id}")
  list(APPEND TOLVANE_VOICE_FILES ${out})
endforeach()
add_custom_target(tolvane_voices ALL DEPENDS ${TOLVANE_VOICE_FILES})
add_dependencies(tolvane tolvane_voices)
