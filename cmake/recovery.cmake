# Boot-loader recovery protocols: the LPC serial ISP client and the i.MX
# Serial Download Protocol over HID (hidapi, hidraw back end) and serial.
pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)

add_library(updater_recovery STATIC
  recovery/NXPSerial_codec.cpp
  recovery/NXPSerial_line.cpp
  recovery/NXPSerial_commands.cpp
  recovery/SDPLoader.cpp
  recovery/HID_SDPLoader.cpp
  recovery/Serial_SDPLoader_unix.cpp
)
target_link_libraries(updater_recovery PUBLIC tl_transport updater_foundation PkgConfig::HIDAPI_HIDRAW)

# The LPC17xx ISP boot-loader simulator (library and program).
add_library(sim_lpc_isp STATIC
  sim/lpc_isp/LpcIspSimulator.cpp
  sim/lpc_isp/LpcIspProtocol.cpp
)
target_link_libraries(sim_lpc_isp PUBLIC Threads::Threads util)
add_executable(lpc_isp_sim sim/lpc_isp/main.cpp)
target_link_libraries(lpc_isp_sim PRIVATE sim_lpc_isp)
set_target_properties(lpc_isp_sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Protocol tests of the clients (transcripts over a socket pair), the
# simulators against the clients and against Debian's independent clients.
add_executable(recovery_tests
  tests/recovery/lpc_codec_test.cpp
  tests/recovery/lpc_transcript_test.cpp
  tests/link/socket_stream.cpp
)
target_link_libraries(recovery_tests PRIVATE updater_recovery sim_lpc_isp GTest::gtest_main)
gtest_discover_tests(recovery_tests DISCOVERY_TIMEOUT 60)
