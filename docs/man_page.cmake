# Makes a manual page from its Markdown source with lowdown:
#   cmake -DLOWDOWN=... -DSOURCE=docs/zo-tts.1.md -DOUTPUT=man/zo-tts.1
#         -DTITLE=ZO-TTS -DVERSION=0.1.0 -P docs/man_page.cmake
# lowdown writes the page's tables for tbl; the first line `'\" t` tells man
# to run tbl on it. Without smartypants, "--help" stays two hyphens.
execute_process(COMMAND ${LOWDOWN} -s -Tman --out-no-smarty -M "title=${TITLE}" -M "section=1" -M "date=2026"
                        -M "source=zo-tts ${VERSION}" -M "volume=User Commands" ${SOURCE}
                OUTPUT_VARIABLE page RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "lowdown could not make a manual page of ${SOURCE}")
endif()
file(WRITE ${OUTPUT} "'\\\" t\n${page}")
