// Stored device information: what the store holds about each device.
#include <ctype.h>

#include <memory>

#include "updater/store/UpdateJournal.h"
#include "updater/Updater.h"
#include "updater/store/UpdaterStore.h"

namespace {

// Device folders are named by the serial number: eight upper-case hex digits.
bool _is_device_name(const std::string& name) {
  if (name.size() != 8) return false;
  for (char c : name) {
    // Casting to unsigned char keeps the ctype calls defined for bytes above 0x7F. Rejecting lower
    // case means "00ABCDEF" passes and "00abcdef" fails.
    if (!isxdigit(static_cast<unsigned char>(c)) || islower(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// Gives false when the store cannot be opened or has no such device. Fields of info are only
// overwritten, so update keeps the caller's value when no journal loads.
bool Updater::Get_StoredDevice(uint32_t serial, StoredDeviceInfo& info) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(m_display, m_storeDirectory.c_str(), "Get_StoredDevice");
  if (!store) return false;
  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) return false;
  info.name = device.name;
  info.path = device.FullPath();
  info.settings = device.settings.Values();
  info.settingsError = device.settings.LoadError();
  info.builds = Get_BuildListLocal(serial);
  UpdateJournal journal;
  // The journal is read from the device's folder, so a device with no interrupted update gets no
  // update map.
  if (journal.Load(info.path)) {
    info.update = {{"FILE", journal.file},           {"BUILD", journal.build},
                   {"IMAGE_SHA256", journal.imageSha256}, {"TRANSPORT", journal.transport},
                   {"PLACE", journal.place},         {"STARTED", journal.started}};
  }
  return true;
}

// Unlike Get_StoredDevice, this leaves builds and update unset for each device. It gives an empty
// list when the store cannot be opened.
std::vector<StoredDeviceInfo> Updater::Get_StoredDevices() {
  std::vector<StoredDeviceInfo> devices;
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(m_display, m_storeDirectory.c_str(), "Get_StoredDevices");
  if (!store) return devices;
  for (const std::string& name : store->ListDevices()) {
    if (!_is_device_name(name)) continue;
    UpdaterStoreItem device;
    // Skips a correctly named folder that the store cannot resolve as a device.
    if (!store->FindDevice(name.c_str(), &device)) continue;
    StoredDeviceInfo info;
    info.name = device.name;
    info.path = device.FullPath();
    info.settings = device.settings.Values();
    info.settingsError = device.settings.LoadError();
    devices.push_back(std::move(info));
  }
  return devices;
}
