# Boot-loader recovery (updater_recovery: the LPC serial ISP client and the
# i.MX Serial Download Protocol over HID and serial): the ROM simulators and
# the tests, all test rig, which the tool itself does not need.
if(NOT UPDATER_BUILD_TESTS)
  return()
endif()

# The LPC17xx ISP boot-loader simulator (library and program), with the
# chaining of images to a chip's fingerprint that the catalog's LPC builds use.
add_library(sim_lpc_isp STATIC
  sim/lpc_isp/LpcIspSimulator.cpp
  sim/lpc_isp/LpcIspProtocol.cpp
  sim/lpc_isp/LpcChainedImage.cpp
)
target_link_libraries(sim_lpc_isp PUBLIC Threads::Threads util)
add_executable(lpc_isp_sim sim/lpc_isp/main.cpp)
target_link_libraries(lpc_isp_sim PRIVATE sim_lpc_isp)
set_target_properties(lpc_isp_sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The i.MX serial-download ROM simulator: the protocol core and its UART
# carrier on a pseudo-terminal (library and program).
add_library(sim_sdp STATIC
  sim/sdp/SdpRom.cpp
  sim/sdp/SdpSerialLine.cpp
)
target_link_libraries(sim_sdp PUBLIC Threads::Threads util)
add_executable(sdp_serial_sim sim/sdp/sdp_sim_main.cpp)
target_link_libraries(sdp_serial_sim PRIVATE sim_sdp)
set_target_properties(sdp_serial_sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The HID carrier (an emulated hidraw node) and the whole i.MX recovery
# target: after the jump the RAM loader is a virtual module on the emulated
# USB bus.
add_library(sim_imx STATIC
  sim/sdp/SdpHidDevice.cpp
  sim/sdp/ImxRecoveryTarget.cpp
)
target_link_libraries(sim_imx PUBLIC sim_sdp sim_usb sim_module PkgConfig::UMOCKDEV Threads::Threads)

# Each chip family's tests carry its name (files tests/recovery/lpc_* and
# imx_*, test names with Lpc / Imx or lpc / imx) and the labels "recovery"
# and the family's, so that `ctest -L lpc` runs one family.
set(RECOVERY_LPC_LABELS "recovery;lpc")
set(RECOVERY_IMX_LABELS "recovery;imx")

# Discovers the Google Test cases of target and labels them "recovery" and
# family. (gtest_discover_tests of CMake 3.25 splits a property value at its
# ";", so the labels are set by a script that CTest reads after the list of
# discovered tests.) Further arguments go to gtest_discover_tests.
function(_recovery_discover_tests target family)
  gtest_discover_tests(${target} ${ARGN})
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${_labels}
    "if(DEFINED ${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"recovery;${family}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
endfunction()

# LPC: the ISP client's codec and its transcripts over a socket pair, the
# simulator against the client, the serial stream's write bound, and the
# simulator against Debian's independent client.
add_executable(recovery_lpc_tests
  tests/recovery/lpc_codec_test.cpp
  tests/recovery/lpc_transcript_test.cpp
  tests/recovery/lpc_sim_test.cpp
  tests/recovery/lpc_serial_write_bound_test.cpp
  tests/link/socket_stream.cpp
)
target_link_libraries(recovery_lpc_tests PRIVATE updater_recovery sim_lpc_isp GTest::gtest_main)
_recovery_discover_tests(recovery_lpc_tests lpc DISCOVERY_TIMEOUT 60)

add_test(NAME lpc_isp_sim_lpc21isp
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/recovery/lpc21isp_check.sh $<TARGET_FILE:lpc_isp_sim>)
set_tests_properties(lpc_isp_sim_lpc21isp PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
  LABELS "${RECOVERY_LPC_LABELS}")

# i.MX: the SDP client's transcripts against scripted carriers and the
# serial ROM simulator, and the simulator against Debian's imx_uart.
add_executable(recovery_imx_sdp_tests tests/recovery/imx_sdp_transcript_test.cpp)
target_link_libraries(recovery_imx_sdp_tests PRIVATE updater_recovery sim_sdp GTest::gtest_main)
_recovery_discover_tests(recovery_imx_sdp_tests imx DISCOVERY_TIMEOUT 60)

add_test(NAME sdp_sim_imx_uart
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/recovery/imx_uart_check.sh $<TARGET_FILE:sdp_serial_sim>)
set_tests_properties(sdp_sim_imx_uart PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
  LABELS "${RECOVERY_IMX_LABELS}")


# The updater executable end to end on the LPC simulator with the local
# update server. The updater target is defined by a later fragment.
function(_recovery_add_e2e)
  if(NOT TARGET updater OR NOT TARGET updater_test_server)
    message(STATUS "recovery: no updater or test server, end-to-end recovery tests skipped")
    return()
  endif()
  foreach(family lpc imx)
    add_executable(recovery_${family}_e2e_tests tests/recovery/${family}_e2e_test.cpp)
    target_link_libraries(recovery_${family}_e2e_tests PRIVATE sim_lpc_isp sim_sdp updater_test_server
      updater_common GTest::gtest_main)
    target_compile_definitions(recovery_${family}_e2e_tests PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>")
    add_dependencies(recovery_${family}_e2e_tests updater)
    _recovery_discover_tests(recovery_${family}_e2e_tests ${family} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()
cmake_language(DEFER CALL _recovery_add_e2e)

# Recovery throughput figures (not part of CTest).
function(_recovery_add_bench)
  if(NOT TARGET updater OR NOT TARGET updater_test_server)
    return()
  endif()
  add_executable(lpc_recovery_bench bench/lpc_recovery.cpp)
  target_link_libraries(lpc_recovery_bench PRIVATE sim_lpc_isp updater_test_server updater_common)
  target_compile_definitions(lpc_recovery_bench PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>")
  add_dependencies(lpc_recovery_bench updater)
  # i.MX rescue times (UART and HID) and the RAM loader over both carriers.
  if(TARGET birdtool)
    add_executable(imx_rescue_bench bench/imx_rescue.cpp)
    target_link_libraries(imx_rescue_bench PRIVATE updater_recovery sim_sdp updater_test_server updater_common)
    target_compile_definitions(imx_rescue_bench PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>"
      BIRDTOOL_PATH="$<TARGET_FILE:birdtool>" VIRTUAL_IMX_PATH="$<TARGET_FILE:virtual_imx>"
      HID_LOADER_BENCH_PATH="$<TARGET_FILE:imx_hid_loader_bench>")
    add_dependencies(imx_rescue_bench updater birdtool virtual_imx imx_hid_loader_bench)
  endif()
endfunction()
cmake_language(DEFER CALL _recovery_add_bench)

# i.MX recovery over the emulated HID ROM (umockdev preload linked in).
if(TARGET updater_test_server)
  add_executable(recovery_imx_tests tests/recovery/imx_hid_test.cpp sim/usb/tsan_suppressions.cpp)
  target_link_libraries(recovery_imx_tests PRIVATE updater_app sim_imx updater_test_server
    GTest::gtest_main ${UMOCKDEV_PRELOAD_LINK})
  _recovery_discover_tests(recovery_imx_tests imx DISCOVERY_TIMEOUT 60)
endif()

# i.MX loader transfer rate over the emulated HID ROM (not part of CTest).
add_executable(imx_hid_loader_bench bench/imx_hid_loader.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(imx_hid_loader_bench PRIVATE updater_recovery sim_imx ${UMOCKDEV_PRELOAD_LINK})

# virtual_imx runs a command (such as the updater) with a simulated i.MX
# module in serial-download mode; its RAM loader appears on the emulated bus.
add_executable(virtual_imx sim/sdp/virtual_imx_main.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(virtual_imx PRIVATE sim_imx)
set_target_properties(virtual_imx PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The real updater in a child process sends the recovery loader over the
# emulated HID ROM and the RAM loader enumerates; the second test goes on to
# the identifier and the firmware.
function(_recovery_add_imx_process_test)
  if(NOT TARGET updater OR NOT TARGET birdtool)
    return()
  endif()
  set(_imx_work ${CMAKE_BINARY_DIR}/imx_hid_loader_test)
  add_test(NAME imx_hid_loader_through_updater
    COMMAND sh -c "rm -rf '${_imx_work}' && mkdir -p '${_imx_work}' && \"$0\" -o '${_imx_work}/loader.bird' --build 900 --serial 0F5849A0 --loader 0x20000400:random:20000 && \"$1\" -- \"$2\" -i '${_imx_work}/store' -U -t RECOVER -s USB -d 0F5849A0 -f '${_imx_work}/loader.bird' -u http://127.0.0.1:9/cgi/u; true"
            $<TARGET_FILE:birdtool> $<TARGET_FILE:virtual_imx> $<TARGET_FILE:updater>)
  set_tests_properties(imx_hid_loader_through_updater PROPERTIES TIMEOUT 60 LABELS "${RECOVERY_IMX_LABELS}"
    PASS_REGULAR_EXPRESSION "ROM took 20000 bytes at 0x20000400.*ROM jumped to 0x20000400.*RAM loader on USB as DEADDEAD")
  add_test(NAME imx_hid_recovery_end_to_end
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/recovery/imx_hid_recovery.sh $<TARGET_FILE:birdtool>
            $<TARGET_FILE:virtual_imx> $<TARGET_FILE:updater> ${CMAKE_SOURCE_DIR}/sim/update_server/server.py)
  set_tests_properties(imx_hid_recovery_end_to_end PROPERTIES TIMEOUT 240 PASS_REGULAR_EXPRESSION "^ok"
    LABELS "${RECOVERY_IMX_LABELS}")
endfunction()
cmake_language(DEFER CALL _recovery_add_imx_process_test)
