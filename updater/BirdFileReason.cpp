#include "updater/BirdFileReason.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "updater/ShownText.h"

namespace {

std::string _serial_text(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// The header is looked at before a full load so that a file that was never
// a BIRD file is called that, not "damaged".
std::string _header_problem(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size == 0) return "it is empty";
    if (info.st_size < 6) return "it is too short to hold a BIRD header";
  }
  return "its signature or format version is wrong";
}

}  // namespace

std::vector<std::string> BirdFile_Open(BirdFile& bird, const std::string& path) {
  const std::string shown = ShownText(path);
  std::string problem;
  if (!BirdFile::VerifyFile(path.c_str(), &problem)) {
    if (!problem.empty()) return {shown + " cannot be used: " + problem + "."};
    return {shown + " is not a BIRD file: " + _header_problem(path) + "."};
  }
  bird = BirdFile();
  bird.path = path;
  if (bird.Load()) return {};
  std::vector<std::string> lines = {shown +
                                    " cannot be used: its firmware data cannot be decompressed "
                                    "(the file is truncated or damaged; fetch it again)."};
  if (!bird.FailureReason().empty()) lines.push_back("The reason: " + bird.FailureReason() + ".");
  return lines;
}

std::vector<std::string> BirdFile_LoadReason(const std::string& path) {
  BirdFile bird;
  std::vector<std::string> lines = BirdFile_Open(bird, path);
  if (lines.empty()) lines.push_back(ShownText(path) + " loads as a BIRD file now; run the command again.");
  return lines;
}

std::vector<std::string> BirdFile_StoredBuildReason(const std::string& storeDirectory, uint32_t serial,
                                                    uint32_t build) {
  const std::string device = _serial_text(serial);
  const std::string path = storeDirectory + "/" + device + "/" + std::to_string(build) + ".bird";
  const std::string fetch = "-G -d " + device + " -b " + std::to_string(build);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return {"Build " + std::to_string(build) + " of device " + device + " is not stored (no " + ShownText(path) +
                ").",
            "Fetch it with " + fetch + ", or name a BIRD file with -f."};
  }
  std::vector<std::string> lines = BirdFile_LoadReason(path);
  lines.push_back("Fetch it again with " + fetch + ".");
  return lines;
}

std::vector<std::string> BirdFile_UpdateReason(const std::string& birdFile, const std::string& storeDirectory,
                                               uint32_t serial, uint32_t build) {
  if (!birdFile.empty()) return BirdFile_LoadReason(birdFile);
  return BirdFile_StoredBuildReason(storeDirectory, serial, build);
}
