/*
 * Loads and saves a settings file of key=value lines for KeyValueStore. Load reads the file
 * through _read_file, which accepts only a regular file of at most kFileLimit bytes, and
 * _parse_text puts each line's entry over the entries already held. Setters record the keys they
 * touch in `changed`, and Clear sets `cleared`. Save uses both to merge: under a FolderLock on the
 * file's folder it reads the file again and puts the changed keys over it (after Clear, the held
 * entries alone are used). It then stamps UPDATED_TIME when something was modified, replaces the
 * file and takes the merged entries as its own.
 */
#include "updater/store/KeyValueStore.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/unix/Log.h"
#include "updater/store/path.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

// Splits one line into key and value; false when the line holds no entry.
// Lines without "=" and lines with an empty key are not entries.
bool _parse_line(const char* line, size_t length, std::string& key, std::string& value) {
  // Example: "  NAME = box 1 \r" gives key "NAME" and value "box 1". The first "=" splits the
  // line, so "A=b=c" gives key "A" and value "b=c".
  const char* end = line + length;
  const char* p = line;
  while (p < end && isspace(static_cast<unsigned char>(*p))) ++p;
  const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
  if (eq == nullptr) return false;
  const char* keyEnd = eq;
  while (keyEnd > p && isspace(static_cast<unsigned char>(keyEnd[-1]))) --keyEnd;
  if (keyEnd == p) return false;
  const char* v = eq + 1;
  while (v < end && isspace(static_cast<unsigned char>(*v))) ++v;
  const char* vEnd = end;
  while (vEnd > v && isspace(static_cast<unsigned char>(vEnd[-1]))) --vEnd;
  key.assign(p, keyEnd);
  value.assign(v, vEnd);
  return true;
}

// Missing is kept apart from Failed so that Load can create the file and Save can treat it as
// empty, while any other failure stops both.
enum class ReadResult { Read, Missing, Failed };

// Reads the whole settings file at path into text. Only a regular file is
// read, and the open does not block, so a named pipe in its place is
// refused at once; `reason` says what is wrong with the path.
ReadResult _read_file(const char* path, std::string& text, std::string& reason) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means Missing, and it leaves reason empty; every other open error is Failed.
    if (errno == ENOENT) return ReadResult::Missing;
    reason = std::string(path) + " cannot be opened: " + strerror(errno);
    return ReadResult::Failed;
  }
  struct stat info;
  ReadResult result = ReadResult::Read;
  if (fstat(fd, &info) != 0) {
    reason = std::string(path) + " cannot be examined: " + strerror(errno);
    result = ReadResult::Failed;
  } else if (!S_ISREG(info.st_mode)) {
    reason = std::string(path) + (S_ISFIFO(info.st_mode) ? " is a named pipe, not a regular file"
                                                          : " is not a regular file") +
             "; remove it or move it away";
    result = ReadResult::Failed;
  } else if (static_cast<size_t>(info.st_size) > KeyValueStore::kFileLimit) {
    reason = std::string(path) + " is larger than " + std::to_string(KeyValueStore::kFileLimit) +
             " bytes; it is not a settings file";
    result = ReadResult::Failed;
  } else {
    text.clear();
    char buffer[8192];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::string(path) + " cannot be read: " + strerror(errno);
        result = ReadResult::Failed;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<size_t>(n));
      // The size from fstat can be out of date if the file grows while it is read, so the running
      // total is checked as well; the result is then Failed.
      if (text.size() > KeyValueStore::kFileLimit) {
        reason = std::string(path) + " is larger than " + std::to_string(KeyValueStore::kFileLimit) + " bytes";
        result = ReadResult::Failed;
        break;
      }
    }
  }
  close(fd);
  return result;
}

// The entries of a settings text: one per line holding a key, whatever the
// line's length; zero bytes stay part of the value, so nothing behind one is
// lost.
void _parse_text(const std::string& text, std::map<std::string, std::string>& values) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const size_t length = end - start;
    // A line shorter than three characters, its line feed counted, holds no entry.
    const size_t counted = length + (end < text.size() ? 1 : 0);
    // Example: "a=\n" counts 3 and gives key "a" with an empty value, but a last line "a=" with no
    // line feed counts 2 and is dropped. Only a "#" in the first column marks a comment; "  # x=1"
    // is parsed as key "# x".
    if (counted >= 3 && text[start] != '#') {
      std::string key, value;
      // A later line with the same key replaces an earlier one, and entries already held are
      // overwritten, never removed.
      if (_parse_line(text.data() + start, length, key, value)) values[key] = value;
    }
    start = end + 1;
  }
}

// Holds an advisory lock on a folder for a settings save. The wait for
// another holder is bounded by a deadline on the monotonic clock.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = folder + " cannot be opened to lock it: " + strerror(errno);
      return;
    }
    // Example: with kLockWaitMs at 10000 and a 20 ms pause between tries, flock is tried at most
    // about 500 times.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KeyValueStore::kLockWaitMs);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Only EWOULDBLOCK (another holder) and EINTR are waited out; any other flock error ends the
      // wait at once.
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        error_ = errno == EWOULDBLOCK ? "another updater kept " + folder + " locked for more than " +
                                            std::to_string(KeyValueStore::kLockWaitMs / 1000) + " seconds"
                                      : folder + " cannot be locked: " + strerror(errno);
        // Setting fd_ back to -1 makes Held() false and keeps the destructor from closing the
        // descriptor a second time.
        close(fd_);
        fd_ = -1;
        return;
      }
      // A save holds the lock for milliseconds; checking again a little later is enough.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

KeyValueStore::KeyValueStore(const char* p) {
  if (p != nullptr) Load(p);
}

std::string KeyValueStore::TimeStamp() {
  time_t now = time(nullptr);
  char buffer[64];
  // ctime_r needs at least 26 bytes, so 64 leaves room. If it fails, an empty text is returned.
  if (ctime_r(&now, buffer) == nullptr) return std::string();
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

aErr KeyValueStore::Load(const char* p) {
  if (p == nullptr) return aErrParam;
  loadError.clear();
  std::string text;
  std::string reason;
  const ReadResult result = _read_file(p, text, reason);
  if (result != ReadResult::Read) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%s)\n", p,
             result == ReadResult::Missing ? "missing" : reason.c_str());
    // Only a file that does not exist is created; one that exists but
    // cannot be read is left alone rather than replaced by time stamps.
    if (result == ReadResult::Missing) {
      // Add marks CREATED_TIME as changed and modified, so the Save below also writes
      // UPDATED_TIME. When that save succeeds, values hold both stamps.
      Add(KEY_CREATED_TIME, TimeStamp());
      Save(p);
    } else {
      loadError = reason;
    }
    // Both failure paths still remember p, so a later Save() without a path goes to the same file.
    // For a file that exists but could not be read, loadError makes that Save refuse.
    path = p;
    modified = false;
    return aErrParam;
  }
  path = p;
  modified = false;
  // A successful load starts change tracking afresh. Held keys that the file lacks are not in
  // `changed`, but Save still writes them because the disk lacks them.
  changed.clear();
  cleared = false;
  _parse_text(text, values);
  return aErrNone;
}

aErr KeyValueStore::Save(const char* p) {
  saveError.clear();
  if (p != nullptr) {
    path = p;
  } else if (path.empty()) {
    path = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             path.c_str());
  }
  if (!loadError.empty()) {
    saveError = loadError;
    return aErrRead;
  }
  // The lock is taken on path_Directory(path) before the file is read again, so no other save
  // taking the same lock can write between that read and the replace.
  FolderLock lock(path_Directory(path));
  if (!lock.Held()) {
    saveError = lock.Error();
    return aErrBusy;
  }
  // What other processes saved since this copy was loaded stays; the keys
  // set here go over it.
  std::map<std::string, std::string> merged;
  // After Clear the file is not read, so the written file holds only the entries set since then.
  if (!cleared) {
    std::string text;
    std::string reason;
    const ReadResult result = _read_file(path.c_str(), text, reason);
    if (result == ReadResult::Failed) {
      saveError = reason;
      return aErrRead;
    }
    if (result == ReadResult::Read) _parse_text(text, merged);
  }
  for (const auto& entry : values) {
    // Example: the disk and this copy both held A=1 and B=2, then Add("B","3") set changed={B},
    // and meanwhile another process wrote A=9 and C=5. The merge starts from {A=9,B=2,C=5}, keeps
    // A=9 because A is unchanged here and present on disk, takes B=3, and writes A=9, B=3, C=5.
    if (cleared || changed.count(entry.first) != 0 || merged.count(entry.first) == 0) {
      merged[entry.first] = entry.second;
    }
  }
  // UPDATED_TIME is set after the merge, so it wins over the value on disk. A save with no change
  // keeps the stamp already on disk.
  if (modified) merged[KEY_UPDATED_TIME] = TimeStamp();
  std::string text;
  for (const auto& entry : merged) {
    text += entry.first;
    text += '=';
    text += entry.second;
    text += '\n';
  }
  int err = 0;
  // err is filled by path_ReplaceFile and read as an errno value by strerror.
  if (path_ReplaceFile(path.c_str(), text.data(), text.size(), &err) != aErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             path.c_str(), err);
    saveError = path + " could not be written: " + strerror(err);
    return aErrWrite;
  }
  // After the write, the held entries are exactly what was written, including keys that only
  // another process had set.
  values.swap(merged);
  modified = false;
  changed.clear();
  cleared = false;
  return aErrNone;
}

// The pointer points into the held map. It stays valid only until that value is set again (by a
// setter or Load), or until Clear or a successful Save replaces the map.
const char* KeyValueStore::operator[](const char* key) const {
  if (key == nullptr) return nullptr;
  auto it = values.find(key);
  return it == values.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* fallback) const {
  // The whole value, zero bytes included.
  if (key != nullptr) {
    auto it = values.find(key);
    if (it != values.end()) return it->second;
  }
  return fallback ? fallback : "";
}

// values[key] inserts an empty value for an absent key without touching modified or changed. If
// the file lacks such a key, the next Save writes it as "KEY=".
std::string* KeyValueStore::_lookup_inserting(const char* key) {
  if (key == nullptr) return nullptr;
  return &values[key];
}

int KeyValueStore::GetInt(const char* key, int fallback) {
  std::string* value = _lookup_inserting(key);
  if (value == nullptr || value->empty()) return fallback;
  // atoi gives 0 for text that is not a number and stops at the first non-digit, so "12abc" gives
  // 12.
  return atoi(value->c_str());
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int fallback) {
  std::string* value = _lookup_inserting(key);
  if (value == nullptr || value->empty()) return fallback;
  // strtol with base 16 accepts the 0x prefix that AddHex writes, so "0x0000001F" gives 31.
  return static_cast<unsigned int>(strtol(value->c_str(), nullptr, 16));
}

bool KeyValueStore::GetBOOL(const char* key, bool fallback) {
  std::string* value = _lookup_inserting(key);
  if (value == nullptr || value->empty()) return fallback;
  // A value such as "true" reads as false, since atoi gives 0 for it; only a nonzero number counts
  // as true.
  return atoi(value->c_str()) != 0;
}

double KeyValueStore::GetDouble(const char* key, double fallback) {
  std::string* value = _lookup_inserting(key);
  if (value == nullptr || value->empty()) return fallback;
  return atof(value->c_str());
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  if (key == nullptr) return false;
  auto it = values.find(key);
  // An equal value leaves modified and changed alone, so setting a key to what it already holds
  // does not make Save put it over another process's newer value.
  if (it == values.end()) {
    values.emplace(key, value);
    modified = true;
    _changed(key);
  } else if (it->second != value) {
    it->second = value;
    modified = true;
    _changed(key);
  }
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) {
  return Add(key, std::string(value ? value : ""));
}

bool KeyValueStore::Add(const char* key, int value) {
  char text[32];
  snprintf(text, sizeof text, "%d", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  // %f writes six decimals (1.5 becomes "1.500000") and the full integer part, up to 309 digits
  // for the largest double, which fits in 512 bytes.
  snprintf(text, sizeof text, "%f", value);
  return Add(key, std::string(text));
}

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
  char text[32];
  // Example: 31 becomes "0x0000001F".
  snprintf(text, sizeof text, "0x%08X", value);
  return Add(key, std::string(text));
}

// Unlike the single-key Add, every copied key is marked changed and modified is set even when
// values are equal, so Save puts all of them over the disk.
bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) return true;
  for (const auto& entry : other.values) {
    values[entry.first] = entry.second;
    _changed(entry.first);
  }
  if (!other.values.empty()) modified = true;
  return true;
}

// cleared makes Save skip reading the file, so keys found only on disk are dropped; modified makes
// Save stamp UPDATED_TIME.
bool KeyValueStore::Clear() {
  values.clear();
  changed.clear();
  cleared = true;
  modified = true;
  return true;
}
