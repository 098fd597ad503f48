# Kill trials: `updater -U` killed with SIGKILL at moments of every phase of an
# update, then run again, against virtual modules over TCP/IP (in network
# namespaces) and on the emulated USB bus. kill_trials prints figures for
# random kill moments (not part of CTest, needs root); kill_resume_test kills
# once at each phase boundary on each transport (root only, skipped
# otherwise).
if(UPDATER_BUILD_TESTS AND TARGET updater AND TARGET virtual_module AND TARGET virtual_usb AND TARGET birdtool)
  add_library(killtrial_rig STATIC tools/killtrial/Child.cpp tools/killtrial/KillTrial.cpp)

  set(_killtrial_paths
    KILLTRIAL_UPDATER="$<TARGET_FILE:updater>"
    KILLTRIAL_VIRTUAL_MODULE="$<TARGET_FILE:virtual_module>"
    KILLTRIAL_VIRTUAL_USB="$<TARGET_FILE:virtual_usb>"
    KILLTRIAL_BIRDTOOL="$<TARGET_FILE:birdtool>"
    KILLTRIAL_NETNS_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/netns.sh")

  # Its inner mode runs under virtual_usb, with umockdev's preload library:
  # the same suppressions as the other programs of the emulated bus.
  add_executable(kill_trials tools/killtrial/kill_trials.cpp sim/usb/tsan_suppressions.cpp)
  target_link_libraries(kill_trials PRIVATE killtrial_rig)
  target_compile_definitions(kill_trials PRIVATE ${_killtrial_paths})
  set_target_properties(kill_trials PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(kill_trials updater virtual_module virtual_usb birdtool)

  add_executable(kill_resume_test tests/e2e_update/kill_resume_test.cpp)
  target_link_libraries(kill_resume_test PRIVATE killtrial_rig GTest::gtest_main)
  target_compile_definitions(kill_resume_test PRIVATE ${_killtrial_paths}
    KILLTRIAL_PROGRAM="$<TARGET_FILE:kill_trials>")
  add_dependencies(kill_resume_test kill_trials)
  updater_discover_tests(kill_resume_test LABELS e2e updater PROPERTIES TIMEOUT 120)
endif()
