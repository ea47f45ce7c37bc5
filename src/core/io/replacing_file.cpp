#include "core/io/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "core/errors.h"
#include "core/invariant.h"

namespace tarvex::io {

namespace {

std::atomic<bool> g_force_named{false};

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

/// A fresh hidden name next to the target: "<folder>/.<base>.<8 random characters>.tmp".
std::string temp_name(const std::string& folder, const std::string& base) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlnum[rd() % (sizeof(kAlnum) - 1)];
  return folder + "/." + base + "." + suffix + ".tmp";
}

/// Creates a new file with a fresh name in folder; mode 0666 before the process's umask.
/// Returns -1 with errno set when the folder refuses it.
int create_named(const std::string& folder, const std::string& base, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name(folder, base);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

/// The errors of a file system (or kernel) that makes no unnamed files; a missing folder gives
/// ENOENT here too, and the named attempt then reports it.
bool no_unnamed_files(int e) { return e == EOPNOTSUPP || e == EISDIR || e == ENOENT || e == EINVAL; }

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

/// An unnamed file is given its name through its /proc entry (linking by descriptor alone
/// needs a privilege); without /proc it could never be put in place.
bool proc_reaches(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(proc_path(fd).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

void ReplacingFile::force_named_temporaries(bool on) noexcept { g_force_named.store(on); }

ReplacingFile::ReplacingFile(const std::string& path) : target_(path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A file that may not be written stays refused, as opening it for writing would be.
  if (exists && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0) throw_errno();
  if (exists && !S_ISREG(st.st_mode)) {  // a device, a pipe, a folder: as asked
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno();
    return;
  }
  if (exists) {
    // Replace the file a symbolic link points at, not the link itself.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  folder_ = folder_of(target_);
  base_ = base_of(target_);
  // A folder that takes no new files refuses the save: rewriting the target in place would
  // lose the old content if the write failed half-way.
  open_temporary();
  if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0) {
    const int e = errno;
    close_fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    throw_os_error(e);
  }
}

void ReplacingFile::open_temporary() {
  if (!g_force_named.load()) {
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      if (proc_reaches(fd_)) {
        mode_ = Mode::Unnamed;
        return;
      }
      close_fd();
    } else if (!no_unnamed_files(errno)) {
      throw_errno();
    }
  }
  fd_ = create_named(folder_, base_, temp_);
  if (fd_ < 0) {
    const int e = errno;
    temp_.clear();
    throw_os_error(e);
  }
  mode_ = Mode::Named;
}

ReplacingFile::~ReplacingFile() {
  if (!committed_) {
    close_fd();  // an unnamed temporary goes with its last descriptor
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

bool ReplacingFile::link_into_place() {
  const std::string proc = proc_path(fd_);
  // A missing target takes the file at once, leaving no name behind at any moment.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) throw_errno();
  // linkat never replaces a file: link to a fresh name and rename that over the target. Until
  // the rename (two system calls later) a kill would leave this name behind.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(folder_, base_);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = std::move(name);
      return false;
    }
    if (errno != EEXIST) throw_errno();
  }
  throw_os_error(EEXIST);
}

void ReplacingFile::commit() {
  TARVEX_CHECK(!committed_ && fd_ >= 0, "file committed twice");
  if (mode_ != Mode::InPlace && ::fsync(fd_) != 0) throw_errno();
  const bool linked_as_target = mode_ == Mode::Unnamed && link_into_place();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    if (linked_as_target) ::unlink(target_.c_str());  // there was no target before
    throw_os_error(e);
  }
  if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno();
  committed_ = true;
}

}  // namespace tarvex::io
