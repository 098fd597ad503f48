# Tests of the transports and link creation (updater_common over
# updater_platform): serial lines, COBS framing, TCP sockets, the TCP/IP,
# serial and client link kinds, the packet log and network discovery.

# The tests run the virtual module (sim_module, defined later) in-process.
# The network-namespace cases need root and skip themselves otherwise.
if(UPDATER_BUILD_TESTS)
add_executable(transport_tests
  tests/transport/crc8_cobs_test.cpp
  tests/transport/cobs_stream_test.cpp
  tests/transport/packet_log_test.cpp
  tests/transport/serial_stream_test.cpp
  tests/transport/socket_stream_test.cpp
  tests/transport/link_net_test.cpp
  tests/transport/discovery_test.cpp
  tests/transport/netns.cpp
  tests/transport/peer_module.cpp
)
# tl_link_testkit: a socket-pair stream with a scripted module, for the
# packet log of pooled writing.
target_link_libraries(transport_tests PRIVATE updater_common tl_link_testkit sim_module util
                      GTest::gtest_main)
target_compile_definitions(transport_tests PRIVATE
  UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
updater_discover_tests(transport_tests LABELS transport)
endif()

updater_add_fuzzer(cobs_frame_fuzz
  SOURCES tests/fuzz/cobs_frame_fuzz.cpp
  LIBS updater_common
  CORPUS ${CMAKE_SOURCE_DIR}/tests/fuzz/cobs_seeds
  LABELS transport)
