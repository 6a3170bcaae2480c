# Writes OUTPUT, a C++ file that defines NAMESPACE::NAME (declared in HEADER as a
# std::string_view) as the text of INPUT. OUTPUT is only rewritten when it changes. Pages are
# compiled in this way so the program needs no files beside it.
include(${CMAKE_CURRENT_LIST_DIR}/generated_text.cmake)
tamlo_raw_string(literal ${INPUT})
get_filename_component(source_name ${INPUT} NAME)
tamlo_write_if_changed(${OUTPUT} "// Generated from ${source_name} at build time.\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nconst std::string_view ${NAME} = ${literal};\n}  // namespace ${NAMESPACE}\n")
