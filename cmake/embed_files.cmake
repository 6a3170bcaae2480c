# Writes OUTPUT, a C++ file that defines NAMESPACE::NAME (declared in HEADER as a
# std::span<const EmbeddedFile>) as the names and texts of INPUTS (a ;-separated list), in that
# order. OUTPUT is only rewritten when it changes. Like embed_text.cmake, for a set of files.
include(${CMAKE_CURRENT_LIST_DIR}/generated_text.cmake)
set(entries "")
foreach(input IN LISTS INPUTS)
  tamlo_raw_string(literal ${input})
  get_filename_component(name ${input} NAME)
  string(APPEND entries "    {\"${name}\", ${literal}},\n")
endforeach()
tamlo_write_if_changed(${OUTPUT} "// Generated at build time.\n#include \"${HEADER}\"\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr EmbeddedFile kFiles[] = {\n${entries}};\n}  // namespace\nconst std::span<const EmbeddedFile> ${NAME} = kFiles;\n}  // namespace ${NAMESPACE}\n")
