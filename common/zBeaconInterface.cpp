#include "common/zBeaconInterface.h"

#include <czmq.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/discover.h"

namespace {

// A lock that any thread may release, so that an unlock without a lock is
// harmless instead of undefined.
struct InterfaceLock {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

InterfaceLock& sLock() {
  static InterfaceLock lock;
  return lock;
}

// Kept whole whatever its length, so that a restore gives back exactly what
// was there; at least 100 characters are reserved from the start.
std::string& sBackup() {
  static std::string backup = [] {
    std::string s;
    s.reserve(100);
    return s;
  }();
  return backup;
}

bool sTake() {
  InterfaceLock& lock = sLock();
  std::unique_lock<std::mutex> guard(lock.mutex);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(zBEACON_INTERFACE_LOCK_TIMEOUT_MS);
  if (!lock.released.wait_until(guard, deadline, [&] { return !lock.held; })) return false;
  lock.held = true;
  return true;
}

}  // namespace

void zBeaconInterface_prepareCzmq(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    zsys_handler_set(nullptr);
    zsys_init();
    zsys_set_logstream(nullptr);
  });
}

bool zBeaconInterface_isAcceptable(const char* text) {
  if (!text) return false;
  if (text[0] == '\0' || strcmp(text, "*") == 0) return true;
  uint32_t address = 0;
  return aDiscovery_ParseIPv4(text, &address);
}

bool zBeaconInterface_setAndLock(const char* text) {
  zBeaconInterface_prepareCzmq();
  if (!zBeaconInterface_isAcceptable(text) || !sTake()) return false;
  zsys_set_interface(text);
  return true;
}

void zBeaconInterface_unlock(void) {
  InterfaceLock& lock = sLock();
  {
    std::lock_guard<std::mutex> guard(lock.mutex);
    if (!lock.held) return;
    lock.held = false;
  }
  lock.released.notify_one();
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
  zBeaconInterface_prepareCzmq();
  if (!zBeaconInterface_isAcceptable(text) || !sTake()) return false;
  const char* current = zsys_interface();
  sBackup() = current ? current : "";
  zsys_set_interface(text);
  return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
  InterfaceLock& lock = sLock();
  {
    // Only the holder restores: without the lock the backup may be stale.
    std::lock_guard<std::mutex> guard(lock.mutex);
    if (!lock.held) return;
    zBeaconInterface_prepareCzmq();
    zsys_set_interface(sBackup().c_str());
    lock.held = false;
  }
  lock.released.notify_one();
}

const char* zBeaconInterface_get(void) {
  zBeaconInterface_prepareCzmq();
  const char* current = zsys_interface();
  return current ? current : "";
}

const char* zBeaconInterface_getAndLock(void) {
  return sTake() ? zBeaconInterface_get() : nullptr;
}

const char* zBeaconInterface_getBackup(void) { return sBackup().c_str(); }

const char* zBeaconInterface_getBackupAndLock(void) {
  return sTake() ? sBackup().c_str() : nullptr;
}
