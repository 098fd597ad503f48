# Device API: the Link facade, Module and its entities (system, I2C), store
# slots and factory data, over the link engine and the transports.
add_library(updater_api STATIC
  api/Link.cpp
  api/Link_slots.cpp
  api/aLinkServer.cpp
  api/Module.cpp
  api/Entity.cpp
  api/autoGen_SystemClass_CPP.cpp
  api/autoGen_I2CClass_CPP.cpp
)
target_link_libraries(updater_api PUBLIC tl_transport tl_usb tl_link updater_foundation)

# Tests of the device API: wire transcripts against a scripted module behind
# a TCP listener, and the virtual module over TCP and a pseudo-terminal.
add_executable(api_tests
  tests/api/tcp_peer.cpp
  tests/api/api_transcript_test.cpp
  tests/api/api_connect_test.cpp
  tests/api/api_virtual_module_test.cpp
)
target_link_libraries(api_tests PRIVATE updater_api tl_link_testkit sim_module GTest::gtest_main)
gtest_discover_tests(api_tests DISCOVERY_TIMEOUT 60)

# The same against virtual modules on the emulated USB bus, in-process
# through the real libusb (umockdev's preload library linked in, the
# ThreadSanitizer suppressions of the bus's uninstrumented libraries).
add_executable(api_usb_tests
  tests/api/api_usb_test.cpp
  sim/usb/tsan_suppressions.cpp
)
target_link_libraries(api_usb_tests PRIVATE updater_api sim_usb tl_link_testkit GTest::gtest_main
                      ${UMOCKDEV_PRELOAD_LINK})
gtest_discover_tests(api_usb_tests DISCOVERY_TIMEOUT 60)

# Figures for one getUEI32 through Module over TCP loopback next to a raw
# TCP round trip (not part of CTest).
add_executable(api_bench_roundtrip bench/api_roundtrip.cpp)
target_link_libraries(api_bench_roundtrip PRIVATE updater_api sim_module)
