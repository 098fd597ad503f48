# BIRD firmware files: the birdtool writer, the tests of the reader (part of
# updater_core), the end-to-end test of "updater -C" and the fuzz target.

# The writer shares no source with the reader on purpose.
add_executable(birdtool tools/birdtool.cpp)
target_link_libraries(birdtool PRIVATE PkgConfig::BIRD_ZLIB)
set_target_properties(birdtool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(UPDATER_BUILD_TESTS)
add_executable(birdfile_tests
  tests/birdfile/BirdFixtures.cpp
  tests/birdfile/bird_file_load_test.cpp
  tests/birdfile/bird_file_image_test.cpp
  tests/birdfile/birdtool_test.cpp
)
target_link_libraries(birdfile_tests PRIVATE updater_core updater_test_support GTest::gtest_main
                      PkgConfig::BIRD_ZLIB)
target_compile_definitions(birdfile_tests PRIVATE BIRDTOOL_EXE="$<TARGET_FILE:birdtool>")
add_dependencies(birdfile_tests birdtool)
updater_discover_tests(birdfile_tests LABELS birdfile)
endif()

# libFuzzer writes new inputs into its first corpus directory, so the smoke
# run works on a copy of the committed seeds in the build tree.
file(COPY ${CMAKE_SOURCE_DIR}/tests/fuzz/bird_corpus/ DESTINATION ${CMAKE_BINARY_DIR}/bird_corpus)
# The reader's sources are compiled into the target (not linked from
# updater_core) so that libFuzzer's coverage instrumentation sees them.
updater_add_fuzzer(bird_fuzz
  SOURCES tests/fuzz/bird_fuzz.cpp updater/BirdFile.cpp updater/BirdFileImage.cpp
  LIBS updater_common PkgConfig::BIRD_ZLIB
  CORPUS ${CMAKE_BINARY_DIR}/bird_corpus
  LABELS birdfile)

# End-to-end test of "updater -C" on files made by birdtool. The updater
# target is defined by a later fragment, so the test is added once the whole
# tree has been read.
function(_birdfile_add_check_test)
  add_executable(birdfile_check_tests tests/birdfile/check_command_test.cpp)
  target_link_libraries(birdfile_check_tests PRIVATE updater_test_support GTest::gtest_main)
  if(TARGET updater)
    target_compile_definitions(birdfile_check_tests PRIVATE
      UPDATER_EXE="$<TARGET_FILE:updater>" BIRDTOOL_EXE="$<TARGET_FILE:birdtool>")
    add_dependencies(birdfile_check_tests updater birdtool)
  else()
    # Fails loudly rather than vanishing while the updater target is missing.
    target_compile_definitions(birdfile_check_tests PRIVATE
      UPDATER_EXE="" BIRDTOOL_EXE="$<TARGET_FILE:birdtool>")
  endif()
  updater_discover_tests(birdfile_check_tests LABELS birdfile e2e)
endfunction()
if(UPDATER_BUILD_TESTS)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _birdfile_add_check_test)
endif()
