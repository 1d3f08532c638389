# Draws docs/architecture.dot with Graphviz and checks the picture:
#   cmake -DDOT=dot -DSOURCE=docs/architecture.dot -DOUTPUT=architecture.svg -P diagram_check.cmake
# dot must accept the source without a warning, and the SVG must name each
# process a request passes through.
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${DOT} -Tsvg ${SOURCE} -o ${OUTPUT} RESULT_VARIABLE failed ERROR_VARIABLE said)
if(failed OR NOT said STREQUAL "")
  message(FATAL_ERROR "dot could not draw ${SOURCE}: ${said}")
endif()
file(READ ${OUTPUT} svg)
# SVG writes a hyphen as &#45;.
string(REPLACE "&#45;" "-" svg "${svg}")
foreach(name "host" "zo-tts (the service)" "zo-tts-worker" "Festival voice holder" "request line" "reply line")
  string(FIND "${svg}" "${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${OUTPUT} does not name '${name}'")
  endif()
endforeach()
message(STATUS "${OUTPUT}: drawn")
