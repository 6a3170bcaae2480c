# Helpers of the scripts that write C++ files at build time (cmake -P), included by them.

# Sets VAR to the text of INPUT as a C++ raw string literal; fails when the text holds the
# literal's closing delimiter.
function(tamlo_raw_string var input)
  set(delimiter "tamlo_text")
  file(READ ${input} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw string delimiter )${delimiter}\"")
  endif()
  set(${var} "R\"${delimiter}(${text})${delimiter}\"" PARENT_SCOPE)
endfunction()

# Writes CONTENT to OUTPUT unless OUTPUT holds it already, so that what depends on OUTPUT is not
# rebuilt for nothing.
function(tamlo_write_if_changed output content)
  set(old "")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${output} "${content}")
  endif()
endfunction()
