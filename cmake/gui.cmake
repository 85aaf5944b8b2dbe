# The brackwen program: the GTK/WebKitGTK window shell with the interface
# bundle compressed into it.

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

# The bundle: the interface project's build output (scripts/build-ui.sh).
set(BRACKWEN_BUNDLE_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "Interface bundle to embed")
if(NOT EXISTS ${BRACKWEN_BUNDLE_DIR}/index.html)
  message(FATAL_ERROR "No interface bundle at ${BRACKWEN_BUNDLE_DIR}: build it with scripts/build-ui.sh")
endif()
file(GLOB_RECURSE BUNDLE_FILES CONFIGURE_DEPENDS ${BRACKWEN_BUNDLE_DIR}/*)

add_executable(embed_bundle tools/embed_bundle.cpp)
target_link_libraries(embed_bundle PRIVATE PkgConfig::BROTLI)

set(BUNDLE_SOURCE ${CMAKE_BINARY_DIR}/generated/bundle_files.cpp)
add_custom_command(
  OUTPUT ${BUNDLE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_bundle ${BRACKWEN_BUNDLE_DIR} ${BUNDLE_SOURCE}
  DEPENDS embed_bundle ${BUNDLE_FILES}
  COMMENT "Compressing the interface bundle")

add_library(brackwen_bundle STATIC ${BUNDLE_SOURCE})
target_link_libraries(brackwen_bundle PUBLIC brackwen_lib)

# The isolated-world half of the page bridge, kept beside the page module it
# talks to and compiled into the shell as text.
file(READ ${CMAKE_SOURCE_DIR}/ui/bridge/world.js BRIDGE_WORLD_SCRIPT)
configure_file(${CMAKE_SOURCE_DIR}/src/platform/gtk/bridge_world.hpp.in
  ${CMAKE_BINARY_DIR}/generated/bridge_world.hpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/bridge/world.js)

# The entry and the window's main loop are the same in every program but the
# test builds, so they are compiled once.
add_library(brackwen_gtk_entry OBJECT src/app/main.cpp)
add_library(brackwen_gtk_run OBJECT src/app/run.cpp)
brackwen_room_view(brackwen_gtk_entry app)
brackwen_room_view(brackwen_gtk_run app)
target_link_libraries(brackwen_gtk_run PRIVATE PkgConfig::WEBKIT)

# The window shell, a file a job, compiled once for every program. Dialogs
# answer from the test programs' environment only where
# dialog_presets_test.cpp is linked (see dialog_presets.hpp).
set(GTK_SHELL_DIR ${CMAKE_SOURCE_DIR}/src/platform/gtk)
set(GTK_SHELL_SOURCES
  ${GTK_SHELL_DIR}/bundle_scheme.cpp
  ${GTK_SHELL_DIR}/desktop_drop.cpp
  ${GTK_SHELL_DIR}/dialogs.cpp
  ${GTK_SHELL_DIR}/navigation_policy.cpp
  ${GTK_SHELL_DIR}/page_calls.cpp
  ${GTK_SHELL_DIR}/page_output.cpp
  ${GTK_SHELL_DIR}/window_icon.cpp
  ${GTK_SHELL_DIR}/window_ops.cpp)
add_library(brackwen_gtk_shell OBJECT ${GTK_SHELL_SOURCES})
brackwen_room_view(brackwen_gtk_shell platform)
target_link_libraries(brackwen_gtk_shell PRIVATE PkgConfig::WEBKIT)

# The window's construction differs in the automation program, so each
# program compiles it with its own definitions: the window shell's files
# against the platform room's view, the program's own (APP) against the app's.
function(brackwen_gtk_program name)
  cmake_parse_arguments(PROGRAM "" "" "APP;SHELL;DEFINE" ${ARGN})
  add_library(${name}_window OBJECT ${GTK_SHELL_DIR}/main_window.cpp ${PROGRAM_SHELL})
  brackwen_room_view(${name}_window platform)
  target_include_directories(${name}_window PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name}_window PRIVATE PkgConfig::WEBKIT)
  add_executable(${name} ${PROGRAM_APP} $<TARGET_OBJECTS:${name}_window> $<TARGET_OBJECTS:brackwen_gtk_shell>
    $<TARGET_OBJECTS:brackwen_gtk_entry>)
  brackwen_room_view(${name} app)
  target_link_libraries(${name} PRIVATE brackwen_bundle PkgConfig::WEBKIT)
  if(PROGRAM_DEFINE)
    target_compile_definitions(${name}_window PRIVATE ${PROGRAM_DEFINE})
    target_compile_definitions(${name} PRIVATE ${PROGRAM_DEFINE})
  endif()
endfunction()

brackwen_gtk_program(brackwen APP $<TARGET_OBJECTS:brackwen_gtk_run> SHELL ${GTK_SHELL_DIR}/dialog_presets_none.cpp)

# Test build: the same program plus the page probe, a separate binary for the
# GUI tests; the release program never contains the probe.
if(BRACKWEN_TESTS)
  brackwen_gtk_program(brackwen-probe APP ${CMAKE_SOURCE_DIR}/src/app/run.cpp ${CMAKE_SOURCE_DIR}/src/app/probe.cpp
    SHELL ${GTK_SHELL_DIR}/dialog_presets_test.cpp DEFINE BRACKWEN_TEST_PROBE)
endif()

# Test build: the same program with WebDriver automation allowed, for the
# end-to-end tests. Automation lets any local process drive the interface,
# so only this separate binary ever has it.
if(BRACKWEN_TESTS OR BRACKWEN_AUTOMATION)
  brackwen_gtk_program(brackwen-automation APP ${CMAKE_SOURCE_DIR}/src/app/run.cpp
    ${CMAKE_SOURCE_DIR}/src/app/online_test_hooks.cpp
    SHELL ${GTK_SHELL_DIR}/dialog_presets_test.cpp ${GTK_SHELL_DIR}/automation.cpp DEFINE BRACKWEN_AUTOMATION)
endif()

# The web process's half of the bridge: loaded from web-extensions/ beside
# the program, it hands terminal output to the page as bytes.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(brackwen-web MODULE src/platform/gtk/web_extension.cpp)
target_link_libraries(brackwen-web PRIVATE PkgConfig::WEBKIT_EXTENSION)
# Every symbol resolved at link time: a call into a library it does not link
# fails the build, not the web process when the call is first made.
target_link_options(brackwen-web PRIVATE -Wl,-z,defs)
# Its page script, kept beside the page module that listens to it.
file(READ ${CMAKE_SOURCE_DIR}/ui/bridge/output.js BRIDGE_OUTPUT_SCRIPT)
configure_file(${CMAKE_SOURCE_DIR}/src/platform/gtk/bridge_output.hpp.in
  ${CMAKE_BINARY_DIR}/generated/bridge_output.hpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/bridge/output.js)
# It sees the platform room's view, as the window shell does, and links none of it.
target_include_directories(brackwen-web PRIVATE ${CMAKE_BINARY_DIR}/generated ${CMAKE_BINARY_DIR}/layers/platform)
set_target_properties(brackwen-web PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions
  CXX_VISIBILITY_PRESET hidden)
foreach(program brackwen brackwen-probe brackwen-automation)
  if(TARGET ${program})
    add_dependencies(${program} brackwen-web)
  endif()
endforeach()

# In a unity build the window shell's files are also compiled as one batch
# (built, never linked), so no two of them can give one name to two things.
# The web process's extension is left out: WebKitGTK's web-extension headers
# and its window headers define the same cleanup functions, so those two can
# never share a file. Of the dialog presets' two forms, which no program
# links together, the test one stands for both.
if(CMAKE_UNITY_BUILD)
  file(GLOB GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
  list(FILTER GTK_SOURCES EXCLUDE REGEX "/(web_extension|dialog_presets_none)\\.cpp$")
  add_library(brackwen_gtk_one_batch OBJECT ${GTK_SOURCES})
  set_target_properties(brackwen_gtk_one_batch PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  brackwen_room_view(brackwen_gtk_one_batch platform)
  target_include_directories(brackwen_gtk_one_batch PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(brackwen_gtk_one_batch PRIVATE PkgConfig::WEBKIT)
endif()
