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
# The update engine is defined before the device API; it links it here.
if(TARGET updater_engine)
  target_link_libraries(updater_engine PUBLIC updater_api)
endif()
