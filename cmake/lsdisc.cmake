# Link-server discovery (the aEther kinds): the local multicast search, the
# beacon search and the beacon interface lock are part of updater_common and
# updater_platform; here are the link-server announcer that plays the other
# side for tests, and the tests.
if(NOT UPDATER_BUILD_TESTS)
  return()
endif()

add_library(sim_linkserver STATIC sim/linkserver/LinkServerAnnouncer.cpp)
target_link_libraries(sim_linkserver PUBLIC Threads::Threads)

add_executable(linkserver_announcer sim/linkserver/main.cpp)
target_link_libraries(linkserver_announcer PRIVATE sim_linkserver)
set_target_properties(linkserver_announcer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Every case that opens a multicast or beacon socket runs inside a network
# namespace (root only; skipped otherwise, run in CI). actor_fault.cpp stands
# in for CZMQ's zactor_new to make the beacon actor fail on demand.
add_executable(lsdisc_tests
  tests/lsdisc/local_search_test.cpp
  tests/lsdisc/beacon_search_test.cpp
  tests/lsdisc/actor_fault.cpp
  tests/lsdisc/lsdisc_support.cpp
  tests/lsdisc/tsan_suppressions.cpp
  tests/transport/netns.cpp
)
target_link_libraries(lsdisc_tests PRIVATE updater_common sim_linkserver GTest::gtest_main
  ${CMAKE_DL_LIBS})
target_compile_definitions(lsdisc_tests PRIVATE UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
updater_discover_tests(lsdisc_tests LABELS lsdisc)
