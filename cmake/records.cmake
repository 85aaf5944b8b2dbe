# The interface's record types are generated from the C++ declarations; the
# build fails while the committed file differs from what they give.
add_executable(gen-records-ts tools/gen_records_ts.cpp)
target_link_libraries(gen-records-ts PRIVATE brackwen_lib)

set(RECORDS_TS ${CMAKE_SOURCE_DIR}/ui/src/api/records.gen.ts)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/records_ts.checked
  COMMAND gen-records-ts --check ${RECORDS_TS}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/records_ts.checked
  DEPENDS gen-records-ts ${RECORDS_TS}
  COMMENT "Checking ui/src/api/records.gen.ts against the record declarations")
# The other builds check this; the thread-sanitized one makes only what its tests run.
if(BRACKWEN_TSAN)
  add_custom_target(records-ts-check DEPENDS ${CMAKE_BINARY_DIR}/records_ts.checked)
  set_target_properties(gen-records-ts PROPERTIES EXCLUDE_FROM_ALL ON)
else()
  add_custom_target(records-ts-check ALL DEPENDS ${CMAKE_BINARY_DIR}/records_ts.checked)
endif()

if(BRACKWEN_TESTS AND BRACKWEN_UNIT_TESTS AND NOT BRACKWEN_TSAN)
  add_test(NAME records_ts_matches_declarations COMMAND gen-records-ts --check ${RECORDS_TS})

  # A declaration that disagrees with its record must not compile.
  set(mismatch ${CMAKE_SOURCE_DIR}/tests/core/records_mismatch/record_decl.cpp)
  set(mismatch_cases
    "0|"
    "1|Probe.* decomposes into 3 elements"
    "2|each key and member of a record is declared once"
    "3|only an optional value can be left out"
    "4|record keys are camelCase"
    "5|Probe.* decomposes into 2 elements")
  foreach(entry IN LISTS mismatch_cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 n)
    list(LENGTH parts len)
    add_test(NAME records_mismatch_${n}
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -DCASE=${n} -I${CMAKE_SOURCE_DIR}/src ${mismatch})
    if(len GREATER 1)
      list(GET parts 1 expected)
      if(NOT expected STREQUAL "")
        set_tests_properties(records_mismatch_${n} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
      endif()
    endif()
  endforeach()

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
