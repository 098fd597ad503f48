# Tests of the foundation: result codes, the diagnostic log, platform
# services, versions and the model table (updater_platform, updater_common).

if(UPDATER_BUILD_TESTS)
add_executable(foundation_tests
  tests/foundation/error_test.cpp
  tests/foundation/version_test.cpp
  tests/foundation/defs_test.cpp
  tests/foundation/file_test.cpp
  tests/foundation/directory_test.cpp
  tests/foundation/path_test.cpp
  tests/foundation/mutex_thread_test.cpp
  tests/foundation/time_test.cpp
  tests/foundation/logger_test.cpp
)
target_link_libraries(foundation_tests PRIVATE updater_common updater_test_support GTest::gtest_main)
updater_discover_tests(foundation_tests LABELS foundation)
endif()

# The include check of the layers is registered with the product libraries
# (cmake/layers.cmake); its label goes here.
if(TEST layer_includes)
  set_tests_properties(layer_includes PROPERTIES LABELS "layers")
endif()
