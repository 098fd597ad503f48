// The network interface CZMQ's beacons use is one process-wide setting. This
// lock lets one user set it, run its beacon and put the old setting back
// without another user (a link server's own beacon) changing it in between.
//
// An acceptable interface text is an IPv4 address in dotted form, "" (CZMQ's
// first usable interface) or "*" (every interface, limited broadcast).
//
// The lock is not tied to a thread: it is held from a ...Lock call until the
// matching unlock. Taking it waits at most zBEACON_INTERFACE_LOCK_TIMEOUT_MS.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define zBEACON_INTERFACE_LOCK_TIMEOUT_MS 10000

// Readies CZMQ once per process for the beacon search: without its own
// SIGINT/SIGTERM handler (which would keep Ctrl-C from ending the process) and
// without its log lines on the console. Every operation here calls it.
void zBeaconInterface_prepareCzmq(void);

// true for an acceptable interface text.
bool zBeaconInterface_isAcceptable(const char* text);

// Locks and sets the interface; true. false, without locking, for an
// unacceptable text or when the lock stays held past the time-out.
bool zBeaconInterface_setAndLock(const char* text);
// Releases the lock; nothing when it is not held.
void zBeaconInterface_unlock(void);

// As setAndLock, keeping the current setting as the backup first.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Sets the backup back and releases the lock; nothing when it is not held.
void zBeaconInterface_restoreAndUnlock(void);

// The current setting. The text is valid until the setting next changes:
// hold the lock while using it. The AndLock form takes the lock first and
// gives null when it cannot.
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);

// The backup text, valid until the next backup.
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);

#ifdef __cplusplus
}
#endif
