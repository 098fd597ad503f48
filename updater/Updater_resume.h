// The update flow's search for its module when the module does not answer
// under its own serial number: modules waiting in their loader under the
// default serial number, and the choice of the one that may be written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "api/Module.h"
#include "common/aDefs.h"
#include "common/aLinkSpec.h"
#include "updater/store/UpdateJournal.h"

// The serial number a module shows while its loader runs and its own serial
// number is not known to the loader.
constexpr uint32_t kLoaderSerial = aDEFS_LOADER_SERIAL;

struct WaitingLoader {
  linkSpec spec{};
  std::string transport;  // "USB" or "TCPIP"
  std::string place;      // bus and port path, or IPv4 address
};

// Where the connected module sits (aLinkSpec_Place) and over what.
std::string _place_of(const Corvanta::Tessaline::Module& module, std::string* transport);

// The modules waiting in their loader under the default serial number: on
// USB, and with tcpip also over TCP/IP (a multicast search of 2 s).
std::vector<WaitingLoader> _find_waiting_loaders(bool tcpip);

// What one TCP/IP search (a multicast of 2 s) found for an update of
// `serial`: the module under its own serial number (the search ends when it
// answers), or else the modules waiting in their loader under the default
// one.
struct TcpipFindings {
  linkSpec own{};
  bool ownFound = false;
  std::vector<WaitingLoader> loaders;
};
TcpipFindings _search_tcpip(uint32_t serial);

// The first loader waiting at the transport and place the journal names;
// null when none waits there.
const WaitingLoader* _loader_at(const std::vector<WaitingLoader>& loaders, const UpdateJournal& journal);

// The waiting loader that the update of `serial` may write: the one at the
// place that the journal of its interrupted update names, or with override
// and no journal the only one waiting. Null when none may be written;
// *reason then says what waits where and *next what the user can do.
const WaitingLoader* _choose_waiting_loader(const std::vector<WaitingLoader>& loaders, uint32_t serial,
                                            const UpdateJournal* journal, bool override,
                                            std::string* reason, std::string* next);

// Finds the module again after its loader started and its link dropped:
// the same connection over TCP/IP, the module's own serial number on USB,
// or the only loader waiting at its USB place. Up to 15 tries a second
// apart, with a fresh USB context every third; aErrCancel when stopped.
aErr _reattach(Corvanta::Tessaline::Module& module, uint32_t serial, const std::string& transport,
               const std::string& place);

// Waits for a module whose interrupted update the journal records and that
// is neither found under its own serial number nor waiting at the journal's
// place: a run cut off while the module restarted finds it gone for a
// moment (over TCP/IP also while the module still holds the killed run's
// connection). Looks for it by its serial number and as the loader at the
// journal's place only (never a loader elsewhere), on the journal's
// transport, for at most kInterruptedReturnMs; aErrNone once connected,
// aErrCancel when stopped.
constexpr uint32_t kInterruptedReturnMs = 10000;
aErr _await_interrupted_module(Corvanta::Tessaline::Module& module, uint32_t serial,
                               const UpdateJournal& journal);
