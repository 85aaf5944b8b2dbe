# cmake -DROOT=DIR -P relative_includes.cmake: fails while a source under DIR
# includes a path that climbs with "..". Such a file is found beside the
# including one before any include folder, so it would pass every room's view.
#
# Each file is searched as one text, never as lines of a CMake list: there a
# "[", "]", ";" or "\" in one line can merge or split the lines after it.
file(GLOB_RECURSE sources ${ROOT}/*.cpp ${ROOT}/*.hpp ${ROOT}/*.h ${ROOT}/*.c ${ROOT}/*.in)
# Between the tokens of a directive: blanks, block comments, line splices.
set(gap "([ \t]|/\\*([^*]|\\*+[^*/])*\\*+/|\\\\\r?\n)*")
# "#" or its digraph "%:" at the start of a line, then include or
# include_next, then a name with a ".." part of its own.
set(climbs "\n${gap}(#|%:)${gap}include(_next)?${gap}[<\"]([^\"<>\r\n]*/)?\\.\\.[/\">]")
set(found "")
foreach(source IN LISTS sources)
  file(READ ${source} text)
  string(PREPEND text "\n")
  string(REGEX MATCH "${climbs}" hit "${text}")
  if(hit STREQUAL "")
    continue()
  endif()
  file(RELATIVE_PATH shown ${ROOT} ${source})
  # Each hit by the line its name is on, counted in the text before it.
  set(before "")
  while(NOT hit STREQUAL "")
    string(FIND "${text}" "${hit}" at)
    string(LENGTH "${hit}" hit_length)
    math(EXPR end "${at} + ${hit_length}")
    string(SUBSTRING "${text}" 0 ${end} upto)
    string(SUBSTRING "${text}" ${end} -1 text)
    string(APPEND before "${upto}")
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks n)
    string(FIND "${before}" "\n" line_start REVERSE)
    math(EXPR line_start "${line_start} + 1")
    string(SUBSTRING "${before}" ${line_start} -1 line)
    string(FIND "${text}" "\n" line_end)
    string(SUBSTRING "${text}" 0 ${line_end} rest)
    string(APPEND found "\n  ${shown}:${n}: ${line}${rest}")
    string(REGEX MATCH "${climbs}" hit "${text}")
  endwhile()
endforeach()
if(found)
  message(FATAL_ERROR "An include that climbs with \"..\" passes the rooms' views; name the file from src/ instead:${found}")
endif()
