# Tests of the device API (updater_api: the Link facade, Module and its
# entities, store slots and factory data) and of the update engine's module
# side, end to end and as wire transcripts.
if(NOT UPDATER_BUILD_TESTS)
  return()
endif()

# End to end: -D and -U of the updater executable against virtual modules on
# the emulated USB bus. Added once the whole directory has been read, since
# the updater target comes from a later fragment.
function(updater_api_add_e2e)
  if(NOT TARGET updater OR NOT TARGET updater_test_server OR NOT TARGET virtual_usb)
    return()
  endif()
  add_executable(e2e_update_tests tests/e2e_update/e2e_update_test.cpp tests/e2e_update/UpdateRig.cpp)
  target_link_libraries(e2e_update_tests PRIVATE updater_test_server updater_common GTest::gtest_main)
  target_compile_definitions(e2e_update_tests PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>"
    VIRTUAL_USB_PATH="$<TARGET_FILE:virtual_usb>")
  add_dependencies(e2e_update_tests updater virtual_usb)
  updater_discover_tests(e2e_update_tests LABELS e2e updater usb PROPERTIES TIMEOUT 180)

  # Which module an update may write, failure lines, Ctrl-C, refused files:
  # each run inside a network namespace (root; skipped otherwise).
  add_executable(e2e_resume_tests tests/e2e_update/resume_test.cpp tests/e2e_update/UpdateRig.cpp
    tests/transport/netns.cpp)
  target_link_libraries(e2e_resume_tests PRIVATE updater_test_server updater_common GTest::gtest_main)
  target_compile_definitions(e2e_resume_tests PRIVATE UPDATER_PATH="$<TARGET_FILE:updater>"
    VIRTUAL_USB_PATH="$<TARGET_FILE:virtual_usb>")
  add_dependencies(e2e_resume_tests updater virtual_usb)
  updater_discover_tests(e2e_resume_tests LABELS e2e updater PROPERTIES TIMEOUT 300)
endfunction()
cmake_language(DEFER CALL updater_api_add_e2e)

# -D and -U against a module reached only over TCP/IP, in network namespaces
# (root only; skipped otherwise).
function(updater_api_add_tcp_e2e)
  if(NOT TARGET updater OR NOT TARGET virtual_usb OR NOT TARGET birdtool)
    return()
  endif()
  add_test(NAME e2e_update_tcp_netns
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e_update/tcp_update_netns.sh $<TARGET_FILE:updater>
            $<TARGET_FILE:virtual_module> $<TARGET_FILE:virtual_usb> $<TARGET_FILE:birdtool>
            ${CMAKE_SOURCE_DIR}/scripts/netns.sh)
  set_tests_properties(e2e_update_tcp_netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180
    LABELS "e2e;updater")
endfunction()
cmake_language(DEFER CALL updater_api_add_tcp_e2e)

# A rack updated at once: eight updater processes, eight virtual modules over
# TCP/IP in network namespaces, and on the emulated USB bus inside one (root
# only; skipped otherwise).
function(updater_api_add_rack_e2e)
  if(NOT TARGET updater OR NOT TARGET virtual_module OR NOT TARGET birdtool)
    return()
  endif()
  add_test(NAME e2e_update_rack_tcp_netns
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e_update/rack_update_netns.sh tcp
            $<TARGET_FILE:updater> $<TARGET_FILE:virtual_module> $<TARGET_FILE:birdtool>
            ${CMAKE_SOURCE_DIR}/scripts/netns.sh)
  set_tests_properties(e2e_update_rack_tcp_netns PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS "e2e;updater")
  # The same on the emulated USB bus: eight client processes on one bus.
  if(TARGET virtual_usb AND TARGET usb_list)
    add_test(NAME e2e_update_rack_usb
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/e2e_update/rack_update_netns.sh usb
              $<TARGET_FILE:updater> $<TARGET_FILE:virtual_usb> $<TARGET_FILE:birdtool>
              ${CMAKE_SOURCE_DIR}/scripts/netns.sh $<TARGET_FILE:usb_list>)
    set_tests_properties(e2e_update_rack_usb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS "e2e;updater;usb")
  endif()
endfunction()
cmake_language(DEFER CALL updater_api_add_rack_e2e)

# Figures for a firmware update over TCP loopback and the emulated USB bus
# (not part of CTest).
add_executable(update_bench bench/update_bench.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(update_bench PRIVATE updater_core sim_module sim_usb ${UMOCKDEV_PRELOAD_LINK})

# Tests of the device API: wire transcripts against a scripted module behind
# a TCP listener, the virtual module over TCP and a pseudo-terminal, and
# connections by discovery inside network namespaces.
add_executable(api_tests
  tests/api/tcp_peer.cpp
  tests/api/api_transcript_test.cpp
  tests/api/api_connect_test.cpp
  tests/api/api_virtual_module_test.cpp
  tests/api/api_netns_test.cpp
  tests/transport/netns.cpp
  tests/transport/peer_module.cpp
)
target_link_libraries(api_tests PRIVATE updater_api tl_link_testkit sim_module GTest::gtest_main)
# The network-namespace cases need root and skip themselves otherwise.
target_compile_definitions(api_tests PRIVATE UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
updater_discover_tests(api_tests LABELS api)

# Wire transcripts of the host side of the firmware-upgrade exchange (the
# upgrade entity and the loader and firmware block loops).
add_executable(upgrade_transcript_tests
  tests/api/tcp_peer.cpp
  tests/updater/upgrade_transcript_test.cpp
)
target_link_libraries(upgrade_transcript_tests PRIVATE updater_core tl_link_testkit
                      updater_test_support GTest::gtest_main)
updater_discover_tests(upgrade_transcript_tests LABELS updater)

# The same against virtual modules on the emulated USB bus, in-process
# through the real libusb (umockdev's preload library linked in, the
# ThreadSanitizer suppressions of the bus's uninstrumented libraries).
add_executable(api_usb_tests
  tests/api/api_usb_test.cpp
  tests/api/api_reenumeration_test.cpp
  sim/usb/tsan_suppressions.cpp
)
target_link_libraries(api_usb_tests PRIVATE updater_api sim_usb tl_link_testkit GTest::gtest_main
                      ${UMOCKDEV_PRELOAD_LINK})
updater_discover_tests(api_usb_tests LABELS api usb)

# Figures for one getUEI32 through Module over TCP loopback next to a raw
# TCP round trip (not part of CTest).
add_executable(api_bench_roundtrip bench/api_roundtrip.cpp)
target_link_libraries(api_bench_roundtrip PRIVATE updater_api sim_module)
