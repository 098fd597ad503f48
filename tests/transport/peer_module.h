// A virtual module in the peer namespace of a NamespacePair: a TCP listener
// and the multicast discovery responder on 198.18.0.1, the veth end that the
// code under test reaches from the inside namespace.
#pragma once

#include <memory>
#include <string>

#include "sim/module/DiscoveryResponder.h"
#include "sim/module/TcpModuleServer.h"
#include "sim/module/VirtualModule.h"
#include "tests/transport/netns.h"

namespace testns {

struct PeerModule {
  // Starts the module, then its listener and responder inside the peer
  // namespace (sockets belong to the namespace of the thread that makes
  // them). False with the reason in *error.
  bool Start(const NamespacePair& pair, const sim::VirtualModuleConfig& config, std::string* error);
  // Stops the responder, the listener and the module, in that order.
  ~PeerModule();

  std::unique_ptr<sim::VirtualModule> module;
  std::unique_ptr<sim::TcpModuleServer> server;
  std::unique_ptr<sim::DiscoveryResponder> responder;
};

}  // namespace testns
