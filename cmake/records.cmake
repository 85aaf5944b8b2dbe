# The interface's types of the records and of the commands are generated
# from the C++ declarations; the build fails while a committed file differs
# from what they give.
set(RECORDS_TS ${CMAKE_SOURCE_DIR}/ui/src/api/records.gen.ts)
set(COMMANDS_TS ${CMAKE_SOURCE_DIR}/ui/src/api/commands.gen.ts)
foreach(kind records commands)
  string(TOUPPER ${kind} KIND)
  add_executable(gen-${kind}-ts tools/gen_${kind}_ts.cpp)
  target_link_libraries(gen-${kind}-ts PRIVATE brackwen_lib)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${kind}_ts.checked
    COMMAND gen-${kind}-ts --check ${${KIND}_TS}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/${kind}_ts.checked
    DEPENDS gen-${kind}-ts ${${KIND}_TS}
    COMMENT "Checking ui/src/api/${kind}.gen.ts against the ${kind}' declarations")
  # The other builds check this; the thread-sanitized one makes only what its tests run.
  if(BRACKWEN_TSAN)
    add_custom_target(${kind}-ts-check DEPENDS ${CMAKE_BINARY_DIR}/${kind}_ts.checked)
    set_target_properties(gen-${kind}-ts PROPERTIES EXCLUDE_FROM_ALL ON)
  else()
    add_custom_target(${kind}-ts-check ALL DEPENDS ${CMAKE_BINARY_DIR}/${kind}_ts.checked)
  endif()
endforeach()

if(BRACKWEN_TESTS AND BRACKWEN_UNIT_TESTS AND NOT BRACKWEN_TSAN)
  add_test(NAME records_ts_matches_declarations COMMAND gen-records-ts --check ${RECORDS_TS})
  add_test(NAME commands_ts_matches_declarations COMMAND gen-commands-ts --check ${COMMANDS_TS})
  # A copy that differs from the declarations by one argument's type or one
  # command fails the check, as the committed file would.
  add_test(NAME commands_ts_drift_probe
    COMMAND ${CMAKE_COMMAND} -DGEN=$<TARGET_FILE:gen-commands-ts> -DTS=${COMMANDS_TS}
            -DWORK=${CMAKE_BINARY_DIR}/commands_ts_drift -P ${CMAKE_SOURCE_DIR}/tests/commands/commands_ts_drift.cmake)

  # Each case n of a probe source, compiled with -DCASE=n, must fail with the
  # expected text; case 0 agrees with its declaration and must compile.
  function(add_mismatch_probes name source)
    foreach(entry IN LISTS ARGN)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 n)
      list(LENGTH parts len)
      add_test(NAME ${name}_${n}
        COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DCASE=${n} -I${CMAKE_SOURCE_DIR}/src ${source})
      if(len GREATER 1)
        list(GET parts 1 expected)
        if(NOT expected STREQUAL "")
          set_tests_properties(${name}_${n} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
        endif()
      endif()
    endforeach()
  endfunction()

  # A declaration that disagrees with its record must not compile.
  add_mismatch_probes(records_mismatch ${CMAKE_SOURCE_DIR}/tests/core/records_mismatch/record_decl.cpp
    "0|"
    "1|Probe.* decomposes into 3 elements"
    "2|each key and member of a record is declared once"
    "3|only an optional value can be left out"
    "4|record keys are camelCase"
    "5|Probe.* decomposes into 2 elements")

  # A command row that answers or reads other than its declaration says must not compile.
  add_mismatch_probes(commands_mismatch ${CMAKE_SOURCE_DIR}/tests/commands/commands_mismatch/command_decl.cpp
    "0|"
    "1|a command answers the result its declaration names"
    "2|a command answers the result its declaration names"
    "3|has no member named .*arg"
    "4|required type .*typename brackwen::RecordDecl<R>::Result.* is invalid"
    "5|Probe.* decomposes into 3 elements")

  # An include that runs up the layers must not compile.
  set(layers_probe ${CMAKE_SOURCE_DIR}/tests/core/layers_probe/include.cpp)
  set(layers_cases
    "0|session|"
    "1|session|transfer/remote_path.hpp: No such file"
    "2|core|platform/paths.hpp: No such file"
    "3|transfer|commands/router.hpp: No such file"
    "4|platform|storage/host_store.hpp: No such file"
    "5|ssh|storage/connection_profile.hpp: No such file")
  foreach(entry IN LISTS layers_cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 n)
    list(GET parts 1 room)
    list(GET parts 2 expected)
    add_test(NAME layers_probe_${n}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DCASE=${n} -I${CMAKE_BINARY_DIR}/layers/${room} ${layers_probe})
    if(NOT expected STREQUAL "")
      set_tests_properties(layers_probe_${n} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
    endif()
  endforeach()

  # Includes that climb with ".." are refused, and names holding dots are not (src/ is checked in every build).
  add_test(NAME relative_includes_probe
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/tests/core/relative_includes -P ${CMAKE_SOURCE_DIR}/cmake/relative_includes.cmake)
  set_tests_properties(relative_includes_probe PROPERTIES
    PASS_REGULAR_EXPRESSION "climbs.cpp:2: .*climbs.cpp:3: .*climbs.cpp:4: " FAIL_REGULAR_EXPRESSION "clean.hpp")
  # Each in a folder of its own: what hides one line must not hide another case.
  set(relative_includes_cases
    "open_bracket|open_bracket.cpp:3: "
    "close_bracket|close_bracket.cpp:3: "
    "list_characters|list_characters.cpp:3: .*list_characters.cpp:5: .*list_characters.cpp:7: "
    "block_comment|block_comment.cpp:2: .*block_comment.cpp:4: .*block_comment.cpp:5: "
    "digraph|digraph.cpp:2: "
    "digraph_spaced|digraph_spaced.cpp:2: "
    "hash_space|hash_space.cpp:2: "
    "hash_spaces|hash_spaces.cpp:2: ")
  foreach(entry IN LISTS relative_includes_cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 expected)
    add_test(NAME relative_includes_probe_${name}
      COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/tests/core/relative_includes/${name}
        -P ${CMAKE_SOURCE_DIR}/cmake/relative_includes.cmake)
    set_tests_properties(relative_includes_probe_${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endforeach()

  # A row reader that names a column its SELECT list lacks must not compile.
  set(columns_probe ${CMAKE_SOURCE_DIR}/tests/storage/columns_probe/columns.cpp)
  foreach(n 0 1)
    add_test(NAME columns_probe_${n}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DCASE=${n} -I${CMAKE_SOURCE_DIR}/src ${columns_probe})
  endforeach()
  set_tests_properties(columns_probe_1 PROPERTIES PASS_REGULAR_EXPRESSION "no such column in this list")
endif()

# Benchmarks: built, never run by ctest.
if(BRACKWEN_TESTS AND BRACKWEN_BENCHMARKS)
  add_executable(bench-host-library bench/host_library/list_hosts.cpp)
  target_include_directories(bench-host-library PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(bench-host-library PRIVATE brackwen_lib)
endif()
