#include "updater/store/path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<unsigned> s_tempCounter{0};

// A fresh name for a temporary file next to `path`: "." name ".tmp" pid "." n.
std::string _temp_name(const std::string& dir, const std::string& name) {
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp%ld.%u", static_cast<long>(getpid()), s_tempCounter.fetch_add(1));
  return dir + "/." + name + suffix;
}

// The process id in a temporary file name of _temp_name's form, or 0.
long _temp_owner(const char* entry) {
  if (entry[0] != '.') return 0;
  const char* tmp = strstr(entry, ".tmp");
  while (tmp != nullptr) {
    char* end = nullptr;
    long pid = strtol(tmp + 4, &end, 10);
    if (end != tmp + 4 && pid > 0 && *end == '.' && end[1] >= '0' && end[1] <= '9') {
      char* last = nullptr;
      strtoul(end + 1, &last, 10);
      if (*last == '\0') return pid;
    }
    tmp = strstr(tmp + 1, ".tmp");
  }
  return 0;
}

// Removes the temporary files that processes which no longer run left in
// dir when they were killed during a write (older versions, or systems
// without unnamed temporary files).
void _remove_dead_leftovers(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return;
  while (struct dirent* entry = readdir(listing)) {
    const long pid = _temp_owner(entry->d_name);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

// Opens a temporary file next to `path`; returns its descriptor or -1. It is
// unnamed when the file system allows (tempPath stays empty): a process
// killed while writing then leaves nothing behind. Otherwise it is a named
// hidden file, whose path is put in tempPath.
int _open_temp(const std::string& path, std::string& tempPath) {
  std::string dir = path_Directory(path);
  std::string name = path_FileName(path);
  tempPath.clear();
#ifdef O_TMPFILE
  // 0666 so that the process umask gives the file the usual permissions.
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS || errno == ENOSPC) return -1;
#endif
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = _temp_name(dir, name);
    int named = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (named >= 0 || errno != EEXIST) return named;
  }
  return -1;
}

// Gives the unnamed temporary file fd a name in dir, to be renamed over the
// target at once. False when it cannot be linked.
bool _link_temp(int fd, const std::string& dir, const std::string& name, std::string& tempPath) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = _temp_name(dir, name);
    if (linkat(AT_FDCWD, self, AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return false;
}

bool _write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; failure here loses nothing already renamed.
void _sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

std::string path_Directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string path_FileName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

aErr path_ReplaceFile(const char* path, const void* data, size_t length, int* error) {
  if (error) *error = 0;
  if (path == nullptr || *path == '\0' || (data == nullptr && length > 0)) return aErrParam;
  std::string target(path);
  std::string tempPath;
  _remove_dead_leftovers(path_Directory(target));
  int fd = _open_temp(target, tempPath);
  if (fd < 0) {
    if (error) *error = errno;
    return aErrNotFound;
  }
  const bool unnamed = tempPath.empty();
  bool ok = _write_all(fd, static_cast<const unsigned char*>(data), length) && fsync(fd) == 0;
  // The complete file gets a hidden name only now, just before the rename.
  if (ok && unnamed) ok = _link_temp(fd, path_Directory(target), path_FileName(target), tempPath);
  int savedErrno = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && rename(tempPath.c_str(), target.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    if (!tempPath.empty()) unlink(tempPath.c_str());
    if (error) *error = savedErrno;
    return aErrWrite;
  }
  _sync_directory(path_Directory(target));
  return aErrNone;
}

std::string path_DirectoryProblem(const std::string& path) {
  if (path.empty()) return "no directory was named";
  // Walk down from the root: the first component that is missing or not a
  // directory is where the creation stops.
  std::string parent = path[0] == '/' ? "/" : ".";
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    at = slash + 1;
    if (slash == 0 || path[slash - 1] == '/') continue;  // the root, or "//"
    struct stat info;
    if (stat(prefix.c_str(), &info) != 0) {
      if (errno != ENOENT) return "cannot look at " + prefix + ": " + strerror(errno);
      if (access(parent.c_str(), W_OK | X_OK) != 0) return "cannot create " + prefix + ": " + strerror(errno);
      return std::string();
    }
    if (!S_ISDIR(info.st_mode)) return prefix + " is not a directory";
    parent = prefix;
  }
  if (access(path.c_str(), W_OK | X_OK) != 0) return path + " is not writable: " + strerror(errno);
  return std::string();
}
