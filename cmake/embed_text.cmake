# Writes OUTPUT, a C++ file that defines NAMESPACE::NAME (declared in HEADER as a
# std::string_view) as the text of INPUT. OUTPUT is only rewritten when it changes. Pages are
# compiled in this way so the program needs no files beside it.
file(READ ${INPUT} text)
set(delimiter "tamlo_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
get_filename_component(source_name ${INPUT} NAME)
set(content "// Generated from ${source_name} at build time.\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nconst std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n}  // namespace ${NAMESPACE}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
