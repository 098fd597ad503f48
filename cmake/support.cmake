# Shared test support (tests/support/): a temporary folder, a process runner,
# a BIRD maker (the library below), and the header-only recording display,
# log capture and wire transcripts with their replay loop; and the
# registration of test programs with CTest labels.
if(NOT UPDATER_BUILD_TESTS)
  return()
endif()

# updater_discover_tests(target [gtest_discover_tests options] LABELS area...
#                        [PROPERTIES name value...])
# registers the GoogleTest cases of target with CTest, labelled by area, so
# that `ctest -L usb` runs the USB tests. Parameterised cases are named by
# their name generator only (no "# GetParam() = ..." text in the CTest name).
# The labels are set after discovery: gtest_discover_tests cannot carry a
# list in its PROPERTIES.
function(updater_discover_tests target)
  cmake_parse_arguments(U "" "" "LABELS;PROPERTIES" ${ARGN})
  if(U_PROPERTIES)
    list(PREPEND U_PROPERTIES PROPERTIES)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${U_UNPARSED_ARGUMENTS} ${U_PROPERTIES})
  if(U_LABELS)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${U_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The shared helpers. BIRD files come from birdtool (cmake/birdfile.cmake).
add_library(updater_test_support STATIC
  tests/support/temp_dir.cpp
  tests/support/process.cpp
  tests/support/bird_maker.cpp
)
target_link_libraries(updater_test_support PUBLIC util)
target_compile_definitions(updater_test_support PRIVATE SUPPORT_BIRDTOOL_PATH="$<TARGET_FILE:birdtool>")
add_dependencies(updater_test_support birdtool)
