#include "core/interface/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "core/errors.h"
#include "core/invariant.h"

namespace tarvex {

namespace {

[[noreturn]] void throw_errno() { throw_os_error(errno); }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Creates a new file with a fresh name in folder; mode 0666 before the process's umask.
/// Returns -1 with errno set when the folder refuses it.
int create_temp(const std::string& folder, const std::string& base, std::string& name) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += kAlnum[rd() % (sizeof(kAlnum) - 1)];
    name = folder + "/." + base + "." + suffix + ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& path) : target_(path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A file that may not be written stays refused, as opening it for writing would be.
  if (exists && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0) throw_errno();
  const bool in_place = exists && !S_ISREG(st.st_mode);  // a device, a pipe, a folder: as asked
  if (!in_place) {
    std::string place = path;
    if (exists) {
      // Replace the file a symbolic link points at, not the link itself.
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        place = real;
        std::free(real);
      }
    }
    // A folder that takes no new files refuses the save: rewriting the target in place would
    // lose the old content if the write failed half-way.
    fd_ = create_temp(folder_of(place), base_of(place), temp_);
    if (fd_ < 0) {
      const int e = errno;
      temp_.clear();
      throw_os_error(e);
    }
    target_ = place;
    if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0) {
      const int e = errno;
      close_fd();
      ::unlink(temp_.c_str());
      throw_os_error(e);
    }
  }
  if (in_place) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno();
  }
}

ReplacingFile::~ReplacingFile() {
  if (!committed_) {
    close_fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
}

void ReplacingFile::close_fd() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ReplacingFile::write(const void* data, std::size_t n) {
  TARVEX_CHECK(!committed_ && fd_ >= 0, "file written after its commit");
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void ReplacingFile::commit() {
  TARVEX_CHECK(!committed_ && fd_ >= 0, "file committed twice");
  if (!temp_.empty() && ::fsync(fd_) != 0) throw_errno();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_errno();
  if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno();
  committed_ = true;
}

}  // namespace tarvex
