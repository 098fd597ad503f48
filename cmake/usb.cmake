# The USB transport (the tlusb layer with its kernel-driver and libusb paths,
# the USB stream, USB link creation and the USB half of module discovery) is
# part of updater_platform and updater_common. Here are the emulated USB bus
# that puts virtual modules behind an unmodified libusb, and the tools and
# tests that use it: all test rig, which the tool itself does not need.
if(NOT UPDATER_BUILD_TESTS)
  return()
endif()
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

# The emulated bus and the adapter that puts a virtual module on it.
add_library(sim_usb STATIC
  sim/usb/EmulatedUsbBus.cpp
  sim/usb/UsbDescriptors.cpp
  sim/usb/UsbModulePort.cpp
  sim/usb/UsbfsDevice.cpp
)
target_link_libraries(sim_usb PUBLIC sim_module PkgConfig::UMOCKDEV Threads::Threads)

# sim/usb/tsan_suppressions.cpp goes into every program that uses the
# emulated bus or libusb (it only matters in ThreadSanitizer builds).

# Programs that talk to emulated devices in-process need umockdev's preload
# library loaded; linking it (even though nothing references it) does that.
set(UMOCKDEV_PRELOAD_LINK -Wl,--push-state,--no-as-needed -lumockdev-preload -Wl,--pop-state)

# Tests through the real libusb against emulated devices, in-process.
add_executable(usb_tests
  tests/usb/tlusb_open_test.cpp
  tests/usb/tlusb_transfer_test.cpp
  tests/usb/tlusb_kernel_test.cpp
  tests/usb/usb_discovery_test.cpp
  tests/usb/usb_link_test.cpp
  tests/usb/tlusb_interrupt_test.cpp
  tests/usb/tlusb_known_test.cpp
  tests/usb/usb_clients_test.cpp
  sim/usb/tsan_suppressions.cpp
)
target_link_libraries(usb_tests PRIVATE updater_common sim_usb updater_test_support GTest::gtest_main
                      ${UMOCKDEV_PRELOAD_LINK})
target_compile_definitions(usb_tests PRIVATE USB_CLIENT_PATH="$<TARGET_FILE:usb_client>")
add_dependencies(usb_tests usb_client)
updater_discover_tests(usb_tests LABELS usb PROPERTIES TIMEOUT 300)

# A client process of the emulated bus for the tests that run several at
# once (it links to one module and exchanges packets with it).
add_executable(usb_client tests/usb/usb_client.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(usb_client PRIVATE updater_common)

# virtual_usb runs a command (such as the updater) with virtual modules on an
# emulated bus; usb_list shows what the USB discovery of this code base sees.
add_executable(virtual_usb sim/usb/virtual_usb_main.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(virtual_usb PRIVATE sim_usb)
set_target_properties(virtual_usb PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_executable(usb_list sim/usb/usb_list.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(usb_list PRIVATE updater_common)
set_target_properties(usb_list PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The wrapper end to end: a separate program sees the virtual modules and
# makes aligned links to them.
if(TARGET usb_list)
  add_test(NAME usb_virtual_bus_program
    COMMAND virtual_usb --module 1234ABCD:13 --module 0000BEEF:04 --max-packet 512
            -- $<TARGET_FILE:usb_list> --link)
  set_tests_properties(usb_virtual_bus_program PROPERTIES TIMEOUT 60 LABELS "usb"
    PASS_REGULAR_EXPRESSION "USB module 1234ABCD.*link [0-9]+: running and aligned"
    FAIL_REGULAR_EXPRESSION "no link|no USB modules")
  # A module held by another program is listed but cannot be linked; module
  # options after --module apply to that module only.
  add_test(NAME usb_virtual_bus_held_module
    COMMAND virtual_usb --module 1234ABCD:13 --held --module 0000BEEF:04
            -- $<TARGET_FILE:usb_list> --link)
  set_tests_properties(usb_virtual_bus_held_module PROPERTIES TIMEOUT 60 LABELS "usb"
    PASS_REGULAR_EXPRESSION "USB module 1234ABCD[^\n]*\n  no link"
    FAIL_REGULAR_EXPRESSION "USB module 0000BEEF[^\n]*\n  no link|no USB modules")
endif()

# Figures for a USB link over the emulated bus (not part of CTest).
add_executable(usb_link_bench sim/usb/usb_link_bench.cpp sim/usb/tsan_suppressions.cpp)
target_link_libraries(usb_link_bench PRIVATE updater_common sim_usb ${UMOCKDEV_PRELOAD_LINK})

# An update killed with SIGKILL in the middle of its firmware transfer on the
# emulated bus: virtual_usb stays up, a link and a second update reach the
# same module, and virtual_usb exits cleanly. (Deferred: the updater is
# defined after this fragment.)
function(updater_usb_add_killed_update)
  if(NOT TARGET updater OR NOT TARGET birdtool)
    return()
  endif()
  add_test(NAME usb_virtual_bus_killed_update
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/usb/killed_update.sh $<TARGET_FILE:virtual_usb>
            $<TARGET_FILE:updater> $<TARGET_FILE:birdtool> $<TARGET_FILE:usb_list>)
  set_tests_properties(usb_virtual_bus_killed_update PROPERTIES TIMEOUT 240 LABELS "usb;e2e"
    PASS_REGULAR_EXPRESSION "PASS: killed update")
endfunction()
cmake_language(DEFER CALL updater_usb_add_killed_update)
