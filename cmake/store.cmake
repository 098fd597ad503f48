# Tests of the store, the settings and the update engine (build retrieval
# and stored device information), all part of updater_core.

# Settings file, store layout and one-step file replacement.
if(UPDATER_BUILD_TESTS)
add_executable(store_tests
  tests/store/path_test.cpp
  tests/store/key_value_store_test.cpp
  tests/store/updater_store_test.cpp
)
target_link_libraries(store_tests PRIVATE updater_core updater_test_support GTest::gtest_main)
updater_discover_tests(store_tests LABELS store)
endif()

# Shared by the tests that need the local update server and BIRD files.
if(TARGET birdtool)
  add_library(updater_test_server STATIC tests/e2e_builds/LocalServer.cpp)
  target_compile_definitions(updater_test_server PUBLIC
    UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    BIRDTOOL_PATH="$<TARGET_FILE:birdtool>")
  target_link_libraries(updater_test_server PUBLIC updater_common updater_test_support)
  add_dependencies(updater_test_server birdtool)
endif()

# Build retrieval operations of the update engine against the local server.
if(UPDATER_BUILD_TESTS AND TARGET updater_test_server)
  add_executable(build_retrieval_tests tests/store/build_retrieval_test.cpp)
  target_link_libraries(build_retrieval_tests PRIVATE updater_core updater_test_server GTest::gtest_main)
  updater_discover_tests(build_retrieval_tests LABELS store server)
endif()

# End to end: the real updater executable against the local server over HTTP
# and HTTPS. The updater target is defined by a later fragment, so the test is
# added once the whole directory has been read.
function(updater_store_add_e2e)
  if(NOT TARGET updater OR NOT TARGET updater_test_server)
    message(STATUS "store: no updater or test server, end-to-end build tests skipped")
    return()
  endif()
  add_executable(e2e_builds_tests tests/e2e_builds/e2e_builds_test.cpp)
  target_link_libraries(e2e_builds_tests PRIVATE updater_test_server updater_common GTest::gtest_main)
  target_compile_definitions(e2e_builds_tests PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>")
  add_dependencies(e2e_builds_tests updater)
  updater_discover_tests(e2e_builds_tests LABELS e2e store PROPERTIES TIMEOUT 120)
endfunction()
if(UPDATER_BUILD_TESTS)
cmake_language(DEFER CALL updater_store_add_e2e)
endif()
