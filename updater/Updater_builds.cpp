// Build retrieval: the server's and the store's build lists, the device
// token, and fetching one build into the store while a spinner turns.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/aDirectory.h"
#include "platform/unix/Log.h"
#include "updater/BirdFile.h"
#include "updater/store/KeyValueStore.h"
#include "updater/ShownText.h"
#include "updater/server/UpdateServerRequest.h"
#include "updater/BuildNumber.h"
#include "updater/Updater.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/store/UpdaterStore.h"
#include "updater/server/base64.h"

namespace {

const char* const kSpinnerLabel = "Downloading";

// What the fetch worker receives, by value. It reads the copies and writes
// only *payload; the result travels through the promise.
struct DownloadJob {
  const Updater* updater;
  std::promise<bool>& result;
  uint32_t serial;
  std::string version;
  std::string build;
  std::string* payload;
  std::string* failure;  // why the request failed; the worker's own record of it is per thread
  bool noCal;
};

void _download_worker(DownloadJob job) {
  bool ok = false;
  try {
    ok = UpdateServerRequest::GetBuild(job.serial, job.version.c_str(), job.build.c_str(), *job.payload,
                                       job.updater->Url().c_str(), job.noCal);
    if (!ok) *job.failure = UpdateServerRequest::LastFailure();
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "Download worker: %s\n", e.what());
    *job.failure = e.what();
    ok = false;
  }
  job.result.set_value(ok);
}

// Reads leading decimal digits as an unsigned 32-bit number. False when the
// text does not begin with a digit or the number does not fit.

}  // namespace

// A build number key or answer as a number; 0 (logged) when it is not one.
// Build 0 is never a valid build, so 0 stands for "not a build".
bool Updater_ParseBuildNumber(const std::string& text, uint32_t* value) {
  if (!value || text.empty() || text[0] < '0' || text[0] > '9') return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

uint32_t _build_from_text(const std::string& text) {
  uint32_t value = 0;
  if (!Updater_ParseBuildNumber(text, &value)) {
    Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
    return 0;
  }
  return value;
}

namespace {

bool _valid_build(uint32_t serial, uint32_t build, const char* url) {
  BuildList builds;
  if (build == 0 || !UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
  for (const auto& entry : builds) {
    if (_build_from_text(entry.first) == build) return true;
  }
  return false;
}

// After a message that a request failed: says why on the next line (an
// unverifiable certificate, a time limit, a refused connection, an HTTP
// status or an answer that is not "ok"), when known.
void _report_failure(UpdaterDisplayInterface& display, const std::string& reason) {
  if (!reason.empty()) display.message(UpdaterDisplayInterface::ERROR, "%s", reason.c_str());
}

void _report_transport_error(UpdaterDisplayInterface& display) {
  _report_failure(display, UpdateServerRequest::LastFailure());
}

// True when the bytes are a BIRD file whose payload inflates: a truncated or
// garbled answer is refused before it can replace anything in the store.
// `reason` says why not.
bool _is_bird_data(const unsigned char* data, unsigned long length, std::string& reason) {
  if (length <= 6 || memcmp(data, BirdFile::BIRD_FILE_SIGNATURE, 4) != 0 || data[4] == 0 || data[5] == 0) {
    reason = "it does not begin with a BIRD file header";
    return false;
  }
  return BirdFile::CheckBytes(data, length, &reason);
}

}  // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, std::string buildText, bool override, bool noCal) {
  UpdaterDisplayInterface& d = m_display;
  uint32_t build = 0;
  if (!buildText.empty() && !Updater_ParseBuildNumber(buildText, &build)) {
    d.message(UpdaterDisplayInterface::ERROR, "Build number '%s' must be an number", ShownText(buildText).c_str());
    return 0;
  }
  if (serial == 0) {
    d.message(UpdaterDisplayInterface::ERROR, "Serial Number must be non-zero");
    return 0;
  }
  if (!UpdateServerRequest::ping(m_url.c_str())) {
    d.message(UpdaterDisplayInterface::ERROR, "Server request failed for %s", m_url.c_str());
    _report_transport_error(d);
    return 0;
  }
  // The store is opened first so that a store that cannot be used is
  // reported before anything is fetched; the device's folder is made only
  // once there is a build to put in it.
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(d, m_storeDirectory.c_str(), "Download_Firmware");
  if (!store) return 0;

  std::string latestBuild;
  std::string version;
  if (!UpdateServerRequest::QueryBuild(serial, latestBuild, version, m_url.c_str())) {
    d.message(UpdaterDisplayInterface::ERROR, "No build information for device");
    _report_transport_error(d);
    return 0;
  }
  if (build == 0) {
    build = _build_from_text(latestBuild);
    if (build == 0) {
      d.message(UpdaterDisplayInterface::ERROR,
                "The server's answer for the latest build of %08X is not a build number: '%s'", serial,
                ShownText(latestBuild, 80).c_str());
      return 0;
    }
  }

  d.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", build);
  if (override) {
    d.message(UpdaterDisplayInterface::INFO, "Override specified, skipping validation of build %u", build);
  } else {
    d.message(UpdaterDisplayInterface::INFO, "Validating build %u with server", build);
    if (!_valid_build(serial, build, m_url.c_str())) {
      d.message(UpdaterDisplayInterface::ERROR, "No valid build %u", build);
      return 0;
    }
    d.message(UpdaterDisplayInterface::INFO, "Build %u is valid", build);
  }

  buildText = std::to_string(build);
  std::string payload;
  std::string failure;
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  uint64_t started = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // The worker ends when the request does: the HTTP client's connect
  // time-out, speed floor and overall ceiling bound every request.
  std::thread worker;
  try {
    worker = std::thread(_download_worker,
                         DownloadJob{this, promise, serial, version, buildText, &payload, &failure, noCal});
  } catch (const std::system_error& e) {
    d.message(UpdaterDisplayInterface::ERROR, "Could not start the download: %s", e.what());
    return 0;
  }
  d.update_spinner(true, kSpinnerLabel);
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    d.update_spinner(true, kSpinnerLabel);
  }
  d.update_spinner(false, kSpinnerLabel);
  bool downloaded = future.get();
  worker.join();
  uint64_t finished = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  Log::log(DEBUG_APP, "Download of build %u took %llu ms\n", build,
           static_cast<unsigned long long>(finished - started));

  if (!downloaded) {
    d.message(UpdaterDisplayInterface::ERROR, "Download failed");
    _report_failure(d, failure);
  }
  if (payload.empty()) {
    d.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve a valid BIRD file");
    return 0;
  }

  // The file is decoded over its own text and checked without inflating it
  // into memory: a large build is held once, as the text it arrived as.
  unsigned long length = 0;
  if (!base64_decode_in_place(&payload[0], payload.size(), &length)) {
    d.message(UpdaterDisplayInterface::ERROR,
              "The server's answer for build %u is not valid Base64; nothing was stored", build);
    return 0;
  }
  payload.resize(length);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(payload.data());
  std::string reason;
  if (!_is_bird_data(data, length, reason)) {
    d.message(UpdaterDisplayInterface::ERROR,
              "The server sent build %u, but it is not a valid BIRD file; nothing was stored", build);
    _report_failure(d, "The reason: " + reason + ".");
    return 0;
  }

  UpdaterStoreItem device;
  if (!store->FindDevice(serial, &device)) {
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
      device = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
      Log::log(DEBUG_Updater, "%s\n", e.what());
      d.message(UpdaterDisplayInterface::ERROR, "Could not create directory for storing BIRD file");
      return 0;
    }
  }
  if (!device.settings.LoadError().empty()) {
    // Saving over settings that could not be read would lose them.
    d.message(UpdaterDisplayInterface::ERROR, "The device's settings cannot be read: %s",
              device.settings.LoadError().c_str());
    return 0;
  }

  std::string timeText = KeyValueStore::TimeStamp();
  std::string fileName = buildText + ".bird";
  aErr written = device.WriteFile(fileName.c_str(), data, length);
  if (written != aErrNone) {
    d.message(UpdaterDisplayInterface::ERROR, "Failed to write file with %d", static_cast<int>(written));
    d.message(UpdaterDisplayInterface::ERROR, "Check that %s is writable and has free space",
              device.FullPath().c_str());
    return 0;
  }
  device.settings.Add("LATEST_DOWNLOAD", fileName);
  device.settings.Add("LAST_DOWNLOAD_DATE", timeText);
  if (device.settings.Save(device.SettingsPath().c_str()) != aErrNone) {
    d.message(UpdaterDisplayInterface::ERROR, "Build %u was stored as %s, but the device's settings were not saved",
              build, (device.FullPath() + "/" + fileName).c_str());
    d.message(UpdaterDisplayInterface::ERROR, "%s", device.settings.SaveError().c_str());
    d.message(UpdaterDisplayInterface::ERROR, "Check that %s is writable and has free space",
              device.FullPath().c_str());
    return 0;
  }
  return build;
}

BuildList Updater::Get_BuildList(uint32_t serial) {
  BuildList builds;
  Get_BuildList(serial, builds);
  return builds;
}

bool Updater::Get_BuildList(uint32_t serial, BuildList& builds) {
  builds.clear();
  if (!UpdateServerRequest::ping(m_url.c_str())) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Server request failed for %s", m_url.c_str());
    _report_transport_error(m_display);
    return false;
  }
  if (!UpdateServerRequest::GetBuildList(serial, builds, m_url.c_str())) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve builds for %08X", serial);
    _report_transport_error(m_display);
    return false;
  }
  return true;
}

std::string Updater::Get_JWT(uint32_t serial) {
  std::string token;
  Get_JWT(serial, token);
  return token;
}

bool Updater::Get_JWT(uint32_t serial, std::string& token) {
  token.clear();
  if (!UpdateServerRequest::ping(m_url.c_str())) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Server request failed for %s", m_url.c_str());
    _report_transport_error(m_display);
    return false;
  }
  if (!UpdateServerRequest::GetDeviceJWT(serial, token, m_url.c_str())) {
    m_display.message(UpdaterDisplayInterface::ERROR, "Failed to retrieve jwt for %08X", serial);
    _report_transport_error(m_display);
    token.clear();
    return false;
  }
  return true;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial) {
  BuildList builds;
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(m_display, m_storeDirectory.c_str(), "Get_BuildListLocal");
  if (!store) return builds;
  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serial, items);
  for (const UpdaterStoreItem& item : items) {
    std::string key = item.name.substr(0, item.name.find(".bird"));
    std::string value;
    if (item.IsValid()) {
      std::string path = item.basePath + "/" + item.name;
      std::string problem;
      if (BirdFile::VerifyFile(path.c_str(), &problem)) {
        try {
          BirdFile bird(path.c_str());
          std::string version = bird.GetVersion();
          if (!version.empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            value = version;
          }
        } catch (const std::runtime_error& e) {
          // A damaged stored file is listed without a version.
          Log::log(DEBUG_Updater, "Could NOT load birdfile: %s (%s)\n", path.c_str(), e.what());
        }
      } else if (!problem.empty()) {
        // Listed without a version; the user learns what is wrong with it.
        m_display.message(UpdaterDisplayInterface::ERROR, "Stored build %s cannot be read: %s",
                          ShownText(path).c_str(), problem.c_str());
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, value);
  }
  return builds;
}
