#include "tests/transport/peer_module.h"

namespace testns {

bool PeerModule::Start(const NamespacePair& pair, const sim::VirtualModuleConfig& config, std::string* error) {
  module = std::make_unique<sim::VirtualModule>(config);
  if (!module->Start()) {
    *error = "the virtual module did not start";
    return false;
  }
  // Kept in scope until Start returns, so the listener and responder made below open their sockets
  // in the peer namespace.
  InNamespace there(pair.peer());
  if (!there.ok()) {
    *error = "cannot enter " + pair.peer();
    return false;
  }
  server = std::make_unique<sim::TcpModuleServer>(*module, "198.18.0.1", 0);
  if (!server->Start(error)) return false;
  sim::DiscoveryResponderConfig rc;
  rc.groupInterface = "198.18.0.1";
  rc.tcpPort = server->Port();
  responder = std::make_unique<sim::DiscoveryResponder>(*module, rc);
  return responder->Start(error);
}

// Each member is checked first because Start can fail before making the later ones.
PeerModule::~PeerModule() {
  if (responder) responder->Stop();
  if (server) server->Stop();
  if (module) module->Stop();
}

}  // namespace testns
