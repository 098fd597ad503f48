# The product: one static library per source folder. Each library links only
# the layers below it, so a call from a lower layer into a higher one is an
# undefined reference and fails to link (see the layer checks at the end):
#
#   updater (app/main.cpp)
#     updater_app        app/            command line, console display
#     updater_core       updater/        update engine, BIRD files; updater/store the
#                                        local store, updater/server the server client
#     updater_recovery   recovery/       boot-loader clients   } side by side: neither
#     updater_api        api/            device object layer   } links the other
#     updater_common     common/         link engine, streams, discovery, versions
#     updater_platform   platform/unix/  operating-system services and back ends, the log
#
# The test rig (tests/, sim/, bench/) links these libraries; none of them
# links the test rig.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(CZMQ REQUIRED IMPORTED_TARGET libczmq)
pkg_check_modules(HIDAPI_HIDRAW REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(BIRD_ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(SERVER_CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(updater_platform STATIC
  platform/unix/Log.cpp
  platform/unix/unix_file.cpp
  platform/unix/unix_directory.cpp
  platform/unix/unix_path.cpp
  platform/unix/unix_mutex.cpp
  platform/unix/unix_thread.cpp
  platform/unix/unix_time.cpp
  platform/unix/unix_streamserial.cpp
  platform/unix/unix_streamsocket.cpp
  platform/unix/unix_discovery.cpp
  platform/unix/unix_multicast.cpp
  platform/unix/tlusb_device.cpp
  platform/unix/tlusb_driver.cpp
  platform/unix/tlusb_kernel.cpp
  platform/unix/unix_streamusb.cpp
  platform/unix/unix_discovery_usb.cpp
)
target_link_libraries(updater_platform PUBLIC PkgConfig::LIBUSB Threads::Threads)

add_library(updater_common STATIC
  common/aError.cpp
  common/aVersion.cpp
  common/aDefs.cpp
  common/aLogger.cpp
  common/aPacket.cpp
  common/aUEI.cpp
  common/aStream.cpp
  common/aStream_file.cpp
  common/aStreamserial.cpp
  common/aStreamsocket.cpp
  common/aStreamusb.cpp
  common/crc8.cpp
  common/cobs.cpp
  common/aStream_CobsEncoding.cpp
  common/packetfifo.cpp
  common/aLink.cpp
  common/aLink_reader.cpp
  common/aLink_writer.cpp
  common/aLinkManagerInternal.cpp
  common/aLinkSpec.cpp
  common/aLinkCreate_net.cpp
  common/aLinkCreate_usb.cpp
  common/aPacketDebug.cpp
  common/discover.cpp
  common/discover_aether.cpp
  common/discover_beacon.cpp
  common/aMulticast.cpp
  common/zBeaconInterface.cpp
)
target_link_libraries(updater_common PUBLIC updater_platform PkgConfig::CZMQ Threads::Threads)

# The device API: the Link facade, Module and its entities (system, I2C),
# store slots and factory data.
add_library(updater_api STATIC
  api/Link.cpp
  api/Link_slots.cpp
  api/aLinkServer.cpp
  api/Module.cpp
  api/Reenumeration.cpp
  api/Entity.cpp
  api/autoGen_SystemClass_CPP.cpp
  api/autoGen_I2CClass_CPP.cpp
)
target_link_libraries(updater_api PUBLIC updater_common)

# Boot-loader recovery, one folder per chip family, each with its protocol
# client and the part of its rescue that needs only a port and an image:
# recovery/lpc the LPC serial ISP, recovery/imx the i.MX Serial Download
# Protocol over HID (hidapi, hidraw back end) and serial. What a rescue
# needs of the update engine (store, server, display) is in updater/.
add_library(updater_recovery STATIC
  recovery/RecoveryStop.cpp
  recovery/lpc/NXPSerial_codec.cpp
  recovery/lpc/NXPSerial_line.cpp
  recovery/lpc/NXPSerial_commands.cpp
  recovery/lpc/LpcRescue.cpp
  recovery/imx/SdpResult.cpp
  recovery/imx/SDPLoader.cpp
  recovery/imx/HID_SDPLoader.cpp
  recovery/imx/Serial_SDPLoader_unix.cpp
  recovery/imx/ImxRescue.cpp
)
target_link_libraries(updater_recovery PUBLIC updater_common PkgConfig::HIDAPI_HIDRAW)

# The update engine with its files (BIRD reader, the display interface it
# reports through), the local store (updater/store: the store's folders,
# settings files, the update journal) and the update-server client
# (updater/server).
add_library(updater_core STATIC
  updater/UpdaterDisplayInterface.cpp
  updater/BirdFile.cpp
  updater/BirdFileReason.cpp
  updater/BirdFileImage.cpp
  updater/ShownText.cpp
  updater/Updater.cpp
  updater/Updater_store.cpp
  updater/Updater_builds.cpp
  updater/Updater_info.cpp
  updater/Updater_discovery.cpp
  updater/Updater_update.cpp
  updater/Updater_transfer.cpp
  updater/UpdatePhase.cpp
  updater/UpdateStop.cpp
  updater/Updater_resume.cpp
  updater/Sha256.cpp
  updater/UpdaterEntity.cpp
  updater/Updater_recovery.cpp
  updater/Updater_recovery_lpc.cpp
  updater/Updater_recovery_imx.cpp
  updater/store/path.cpp
  updater/store/KeyValueStore.cpp
  updater/store/UpdaterStore.cpp
  updater/store/UpdateJournal.cpp
  updater/server/base64.cpp
  updater/server/HTTPRequest.cpp
  updater/server/UpdateServerAnswer.cpp
  updater/server/UpdateServerRequest.cpp
)
target_link_libraries(updater_core PUBLIC updater_api updater_recovery PkgConfig::BIRD_ZLIB
                      PkgConfig::SERVER_CURL Threads::Threads)

# The command line: option table, parser and usage text, the console display
# and the command handlers; main() alone stays in the executable, so that the
# tests can call the parser directly.
add_library(updater_app STATIC
  app/CLI_Display.cpp
  app/JSON_Display.cpp
  app/Options.cpp
  app/Usage.cpp
  app/cmd_discover.cpp
  app/cmd_update.cpp
  app/cmd_builds.cpp
  app/cmd_check.cpp
)
target_link_libraries(updater_app PUBLIC updater_core)

# Layer checks: every object of a layer's library linked into an empty
# program together with only the layers below it. A reference from a lower
# layer to a higher one is then an undefined symbol, and the build fails.
# Sources are not enough to see this: a static library only contributes the
# objects a program asks for, so the whole archive goes in.
if(UPDATER_BUILD_TESTS)
  foreach(layer updater_platform updater_common updater_api updater_recovery updater_core updater_app)
    add_executable(${layer}_layer_check tests/layers/empty_main.cpp)
    target_link_libraries(${layer}_layer_check PRIVATE
      -Wl,--whole-archive $<TARGET_FILE:${layer}> -Wl,--no-whole-archive ${layer})
  endforeach()
  # Includes that point upward, header-only ones included.
  add_test(NAME layer_includes
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/tests/layers/check_includes.cmake)
endif()
