# The `updater` executable (built as ${CMAKE_BINARY_DIR}/updater): main()
# over updater_app (the console display, option parsing and usage text,
# command dispatch), with the tests of the command line.
# --json writes its lines with nlohmann/json (Debian: nlohmann-json3-dev).
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(updater_app PUBLIC nlohmann_json::nlohmann_json)

add_executable(updater app/main.cpp)
set_target_properties(updater PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(updater PRIVATE updater_app)

# Tests: the parser and display in-process, the executable end to end.
if(UPDATER_BUILD_TESTS)
add_executable(updater_app_tests
  tests/app/options_test.cpp
  tests/app/display_test.cpp
  tests/app/log_test.cpp
  tests/app/command_line_test.cpp
  tests/app/mistakes_test.cpp
)
target_compile_definitions(updater_app_tests PRIVATE
  UPDATER_BINARY="$<TARGET_FILE:updater>"
  UPDATER_APP_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/app/data"
)
target_link_libraries(updater_app_tests PRIVATE updater_app updater_test_support GTest::gtest_main)
add_dependencies(updater_app_tests updater)
updater_discover_tests(updater_app_tests LABELS app)
endif()

# Fuzzing the option parser with arbitrary command lines. The fuzzer adds
# new inputs to its corpus directory, so it works on a copy of the seeds in
# the build tree and the source tree stays untouched. The parser's sources
# are compiled in (not linked from updater_app, which would bring
# instrumented copies of every layer below it) so that coverage guides the
# fuzzer.
file(COPY ${CMAKE_SOURCE_DIR}/tests/app/fuzz/corpus/ DESTINATION ${CMAKE_BINARY_DIR}/fuzz-corpus/options_fuzz)
updater_add_fuzzer(options_fuzz
  SOURCES tests/app/fuzz/options_fuzz.cpp app/Options.cpp app/Usage.cpp
    app/CLI_Display.cpp updater/UpdaterDisplayInterface.cpp updater/ShownText.cpp
  LIBS updater_common
  CORPUS ${CMAKE_BINARY_DIR}/fuzz-corpus/options_fuzz
  LABELS app)

# Under ThreadSanitizer the updater runs libusb, and on the emulated bus
# umockdev's preload library, neither of them instrumented: the same
# suppressions as the programs of the emulated bus.
if(UPDATER_SANITIZE STREQUAL "thread")
  target_sources(updater PRIVATE sim/usb/tsan_suppressions.cpp)
endif()

# --json end to end against the local update server and the emulated USB
# bus, with the firmware-update rig. Added once the whole tree has been read,
# since the server and bus targets come from later fragments.
function(updater_app_add_json_e2e)
  if(NOT UPDATER_BUILD_TESTS OR NOT TARGET updater_test_server OR NOT TARGET virtual_usb)
    return()
  endif()
  add_executable(json_lines_tests tests/app/json_lines_test.cpp tests/e2e_update/UpdateRig.cpp)
  target_link_libraries(json_lines_tests PRIVATE updater_test_server updater_common nlohmann_json::nlohmann_json
                        GTest::gtest_main)
  target_compile_definitions(json_lines_tests PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>"
    VIRTUAL_USB_PATH="$<TARGET_FILE:virtual_usb>")
  add_dependencies(json_lines_tests updater virtual_usb)
  updater_discover_tests(json_lines_tests LABELS app e2e PROPERTIES TIMEOUT 180)
endfunction()
cmake_language(DEFER CALL updater_app_add_json_e2e)
