/*
 * Keeps the record of an update in progress as a small settings file, ".update", in a device
 * folder, read and written through KeyValueStore. Save replaces the whole file, Load returns the
 * record only when it names a serial, and Clear deletes the file.
 */
#include "updater/store/UpdateJournal.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/store/KeyValueStore.h"

const char* const UpdateJournal::FILENAME = ".update";

namespace {

std::string _path(const std::string& folder) { return folder + "/" + UpdateJournal::FILENAME; }

}  // namespace

bool UpdateJournal::Load(const std::string& deviceFolder) {
  const std::string path = _path(deviceFolder);
  struct stat info;
  // A missing record is the usual case; KeyValueStore would create it.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  KeyValueStore values;
  if (values.Load(path.c_str()) != aErrNone) return false;
  serial = values.GetString("SERIAL");
  build = values.GetString("BUILD");
  file = values.GetString("FILE");
  imageSha256 = values.GetString("IMAGE_SHA256");
  transport = values.GetString("TRANSPORT");
  place = values.GetString("PLACE");
  started = values.GetString("STARTED");
  return !serial.empty();
}

aErr UpdateJournal::Save(const std::string& deviceFolder, std::string* error) const {
  KeyValueStore values;
  values.Clear();  // the record replaces whatever an earlier run left
  values.Add("SERIAL", serial);
  if (!build.empty()) values.Add("BUILD", build);
  values.Add("FILE", file);
  values.Add("IMAGE_SHA256", imageSha256);
  values.Add("TRANSPORT", transport);
  values.Add("PLACE", place);
  values.Add("STARTED", started);
  // Because of the Clear above, the file holds only these keys plus UPDATED_TIME, whatever it held
  // before.
  const aErr err = values.Save(_path(deviceFolder).c_str());
  if (err && error) *error = values.SaveError();
  return err;
}

aErr UpdateJournal::Clear(const std::string& deviceFolder) {
  // A record that is already gone counts as cleared.
  if (unlink(_path(deviceFolder).c_str()) == 0 || errno == ENOENT) return aErrNone;
  return aErrWrite;
}
