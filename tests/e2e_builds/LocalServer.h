// Test support: catalogs of BIRD files and the local update server running
// on a catalog directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

// Programs run with the shared process runner (tests/support/process.h).
using RunResult = testsupport::ProcessResult;
using testsupport::RunProgram;

struct BirdSpec {
  unsigned build;
  std::string version;
  std::string model = "Hub8";
  int firmwareBytes = 2048;
};

// Writes a BIRD file with birdtool; false (with a test failure) on error.
bool MakeBird(const std::string& path, const BirdSpec& spec);

// A catalog device folder: catalog/devices/SERIAL with the builds, an
// optional token and an optional "latest" build.
bool MakeCatalogDevice(const std::string& catalog, const std::string& serial, const std::vector<BirdSpec>& builds,
                       const std::string& token = "", const std::string& latest = "");

class LocalServer {
 public:
  LocalServer() = default;
  // Stops the server and removes its log.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts the server on the catalog with extra options (e.g. "--fault",
  // "http404"); with a certificate directory from MakeTestCA it serves HTTPS.
  // Returns the base URL, or "" when it did not come up within 60 s.
  std::string Start(const std::string& catalog, const std::vector<std::string>& options = {},
                    const std::string& certDir = "");
  void Stop();
  const std::string& Url() const { return url_; }
  // What the server wrote to standard error (one line per request).
  std::string Diagnostics() const;

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string url_;
  std::string logPath_;
};

// Makes a test CA and server certificate in dir (ca.pem, server.pem, server.key).
bool MakeTestCA(const std::string& dir);

std::string ReadFileText(const std::string& path);
