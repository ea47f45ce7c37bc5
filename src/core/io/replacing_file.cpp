#include "core/io/replacing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/errors.h"
#include "core/invariant.h"
#include "core/runtime/cancel.h"

namespace tarvex::io {

namespace {

std::atomic<bool> g_force_named{false};
std::atomic<bool> g_force_link_backups{false};
std::atomic<bool> g_force_mount_ids{false};
std::atomic<DescriptorWriteHook> g_descriptor_write_hook{nullptr};

/// Links a path may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

[[noreturn]] void throw_errno() { throw_os_error(errno); }

/// A signal (or a slow reader) ended a system call that would have waited (an open of a FIFO
/// without its peer, a write into a full pipe): the call stops when a signal's handler cancelled
/// it, else the system call is made again.
void stop_if_cancelled() {
  if (runtime::cancel_requested_now()) throw runtime::Cancelled{};
}

/// A fresh hidden name for a file beside base: ".<base>.<8 random characters>.tmp", with base
/// cut short (at a character's first byte) where the whole would pass NAME_MAX bytes.
std::string temp_name(const std::string& base) {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr std::size_t kAdded = 14;  // ".", "." and 8 characters, ".tmp"
  std::random_device rd;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlnum[rd() % (sizeof(kAlnum) - 1)];
  std::size_t keep = std::min(base.size(), std::size_t{NAME_MAX} - kAdded);
  // UTF-8 continuation bytes are 10xxxxxx.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  std::string name;
  name.reserve(keep + kAdded);
  name.push_back('.');
  name.append(base, 0, keep);
  name.push_back('.');
  name.append(suffix);
  name.append(".tmp");
  return name;
}

/// Creates a new file with a fresh name in folder; mode 0666 before the process's umask.
/// Returns -1 with errno set when the folder refuses it.
int create_named(int folder, const std::string& base, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temp_name(base);
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

/// The errors of a file system (or kernel) that makes no unnamed files.
bool no_unnamed_files(int e) { return e == EOPNOTSUPP || e == EISDIR || e == ENOENT || e == EINVAL; }

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

/// An unnamed file is given its name through its /proc entry (linking by descriptor alone
/// needs a privilege); without /proc it could never be put in place.
bool proc_reaches(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(proc_path(fd).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// The descriptor that `base` in `folder` names when the folder is this process's descriptor
/// folder (/proc/self/fd, which /dev/fd and /dev/stdout lead to), else -1. The kernel reads a
/// number with a leading zero as no entry at all.
int own_descriptor(int folder, const std::string& base) {
  if (base.empty() || base.size() > 9 || (base.size() > 1 && base[0] == '0')) return -1;
  int n = 0;
  for (const char c : base) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  struct stat f {}, own {};
  if (::fstat(folder, &f) != 0) return -1;
  for (const char* p : {"/proc/self/fd", "/proc/thread-self/fd"})
    if (::stat(p, &own) == 0 && same_inode(own, f)) return n;
  return -1;
}

/// Whether this process may remove other users' files from sticky folders (CAP_FOWNER in its
/// effective set).
bool may_remove_others_files() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

/// Whether `file` (the stat of an existing entry) may be replaced in `folder`, as the kernel
/// decides for a rename over it: write and search permission on the folder and, in a sticky
/// folder, the file's or the folder's owner as the effective user, or CAP_FOWNER. Asked before
/// the work, without touching either.
bool folder_lets_replace(int folder, const struct stat& file) {
  if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct stat f {};
  if (::fstat(folder, &f) != 0) return false;
  if ((f.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = ::geteuid();
  return file.st_uid == me || f.st_uid == me || may_remove_others_files();
}

/// The mount that /proc says fd is on (Linux 3.15 on), or -1.
long mount_id_of(int fd) {
  const FileDescriptor info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (info.get() < 0) return -1;
  char buf[256];  // "pos:", "flags:" and "mnt_id:" come first
  const ssize_t n = ::read(info.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nmnt_id:");
  return at == nullptr ? -1 : std::strtol(at + 8, nullptr, 10);
}

/// Whether `base` in `folder`, an existing entry, is the root of a mount of its own, as a single
/// file bind-mounted into a container is: renaming over it fails with EBUSY. The kernel tells
/// (STATX_ATTR_MOUNT_ROOT, Linux 5.8 on); on older kernels the file is on another mount than its
/// folder, and without /proc to tell it counts as none. Devices are no sign: a bind mount from the
/// folder's own file system has the folder's device, and overlay file systems may give a file
/// another device than its folder's.
bool mount_root(int folder, const std::string& base) {
  struct statx sx {};
  if (!g_force_mount_ids.load() &&
      ::statx(folder, base.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  const FileDescriptor file(::openat(folder, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  const long own = mount_id_of(file.get()), folders = mount_id_of(folder);
  return own >= 0 && folders >= 0 && own != folders;
}

/// A rename that swaps two names, or false with errno EINVAL or ENOSYS where the file system
/// or kernel cannot.
bool exchange(int folder, const std::string& a, const std::string& b) {
  if (g_force_link_backups.load()) {
    errno = EINVAL;
    return false;
  }
  return ::renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0;
}

/// The text of the symbolic link `base` in `folder`.
std::string read_link(int folder, const std::string& base) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, base.c_str(), buf, sizeof buf);
  if (n < 0) throw_errno();
  if (static_cast<std::size_t>(n) == sizeof buf) throw_os_error(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- target ----

OutputTarget::OutputTarget(const std::string& path) {
  if (path.empty()) throw_os_error(ENOENT);
  std::string name = path;
  bool must_be_folder = false;  // a trailing slash: only a folder can take the name
  for (int links = 0;; ++links) {
    if (links > kMaxLinks) throw_os_error(ELOOP);
    while (name.size() > 1 && name.back() == '/') {
      name.pop_back();
      must_be_folder = true;
    }
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    base_ = name == "/" ? "." : slash == std::string::npos ? name : name.substr(slash + 1);
    // Relative to the folder of the link that led here, or to the working folder at the start.
    const int at = folder_.get() < 0 ? AT_FDCWD : folder_.get();
    const int fd = ::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_errno();
    folder_.reset(fd);

    if (const int n = own_descriptor(folder_.get(), base_); n >= 0) {
      // No such descriptor is no such entry, as opening its name finds; the folder's own
      // descriptor, just opened, was not there when the call started.
      if (n == folder_.get()) throw_os_error(ENOENT);
      desc_.reset(::fcntl(n, F_DUPFD_CLOEXEC, 0));
      if (desc_.get() < 0) throw_os_error(errno == EBADF ? ENOENT : errno);
      const int flags = ::fcntl(desc_.get(), F_GETFL);
      if (flags < 0) throw_errno();
      if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) throw_os_error(EBADF);
      if (::fstat(desc_.get(), &st_) != 0) throw_errno();
      kind_ = Kind::Descriptor;
      return;
    }
    if (::fstatat(folder_.get(), base_.c_str(), &st_, AT_SYMLINK_NOFOLLOW) != 0) {
      // Any failure but a missing name is what creating the name would meet too (too long...).
      if (errno != ENOENT) throw_errno();
      if (must_be_folder) throw_os_error(EISDIR);
      if (::fstat(folder_.get(), &st_) != 0) throw_errno();
      kind_ = Kind::Missing;
      return;
    }
    if (S_ISLNK(st_.st_mode)) {  // followed, never replaced: a dangling one is created where it points
      name = read_link(folder_.get(), base_);
      continue;
    }
    if (S_ISDIR(st_.st_mode)) throw_os_error(EISDIR);
    if (must_be_folder) throw_os_error(ENOTDIR);
    if (!S_ISREG(st_.st_mode)) {
      kind_ = Kind::InPlace;
      return;
    }
    // A file that may not be written stays refused, as opening it for writing would be.
    if (::faccessat(folder_.get(), base_.c_str(), W_OK, 0) != 0) throw_errno();
    const bool replaceable = folder_lets_replace(folder_.get(), st_) && !mount_root(folder_.get(), base_);
    kind_ = replaceable ? Kind::Regular : Kind::Overwrite;
    return;
  }
}

bool OutputTarget::same_file(const OutputTarget& other) const noexcept {
  if ((kind_ == Kind::Missing) != (other.kind_ == Kind::Missing)) return false;
  return same_inode(st_, other.st_) && (kind_ != Kind::Missing || base_ == other.base_);
}

void OutputTarget::force_mount_ids(bool on) noexcept { g_force_mount_ids.store(on); }

// ---- file ----

void ReplacingFile::force_named_temporaries(bool on) noexcept { g_force_named.store(on); }

void ReplacingFile::force_link_backups(bool on) noexcept { g_force_link_backups.store(on); }

void set_descriptor_write_hook(DescriptorWriteHook hook) noexcept { g_descriptor_write_hook.store(hook); }

ReplacingFile::ReplacingFile(OutputTarget target) : target_(std::move(target)) {
  switch (target_.kind_) {
    case OutputTarget::Kind::Descriptor:
      fd_ = std::move(target_.desc_);
      return;
    case OutputTarget::Kind::InPlace:
    case OutputTarget::Kind::Overwrite: {
      // Opened now, so that a file that cannot be written fails before the work; a regular file
      // is truncated only when its writing starts, so a failing run leaves it whole. No O_CREAT:
      // another user's file in a sticky folder refuses it (protected_regular).
      const int flags = O_WRONLY | O_CLOEXEC | (target_.kind_ == OutputTarget::Kind::InPlace ? O_TRUNC : 0);
      for (;;) {
        fd_.reset(::openat(target_.folder_.get(), target_.base_.c_str(), flags));
        if (fd_.get() >= 0) return;
        if (errno != EINTR) throw_errno();
        stop_if_cancelled();
      }
    }
    case OutputTarget::Kind::Missing:
    case OutputTarget::Kind::Regular:
      // A new target in a folder that takes no new files is refused, as creating it would be.
      open_temporary();
      if (target_.kind_ == OutputTarget::Kind::Regular && ::fchmod(fd_.get(), target_.st_.st_mode & 07777) != 0) {
        const int e = errno;
        fd_.reset();
        if (!temp_.empty()) ::unlinkat(target_.folder_.get(), temp_.c_str(), 0);
        throw_os_error(e);
      }
      return;
  }
}

void ReplacingFile::open_temporary() {
  const int folder = target_.folder_.get();
  if (!g_force_named.load()) {
    fd_.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_.get() >= 0) {
      if (proc_reaches(fd_.get())) {
        mode_ = Mode::Unnamed;
        return;
      }
      fd_.reset();
    } else if (!no_unnamed_files(errno)) {
      throw_errno();
    }
  }
  fd_.reset(create_named(folder, target_.base_, temp_));
  if (fd_.get() < 0) {
    const int e = errno;
    temp_.clear();
    throw_os_error(e);
  }
  mode_ = Mode::Named;
}

ReplacingFile::~ReplacingFile() {
  if (stage_ != Stage::Placed) {
    fd_.reset();  // an unnamed temporary goes with its last descriptor
    if (!temp_.empty()) ::unlinkat(target_.folder_.get(), temp_.c_str(), 0);
  }
  drop_old();
}

void ReplacingFile::start_writing() {
  if (started_) return;
  started_ = true;
  if (target_.kind_ == OutputTarget::Kind::Overwrite && ::ftruncate(fd_.get(), 0) != 0) throw_errno();
  if (target_.kind_ == OutputTarget::Kind::Descriptor) {
    if (const DescriptorWriteHook hook = g_descriptor_write_hook.load()) hook();
  }
}

void ReplacingFile::write(const void* data, std::size_t n) {
  TARVEX_CHECK(stage_ == Stage::Writing, "file written after it was finished");
  start_writing();
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0 && errno != EINTR) throw_errno();
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    // A signal cuts a waiting write short, with EINTR or after part of the bytes.
    if (n > 0) stop_if_cancelled();
  }
}

void ReplacingFile::finish() {
  TARVEX_CHECK(stage_ == Stage::Writing, "file finished twice");
  start_writing();
  const bool regular = mode_ != Mode::InPlace || target_.kind_ == OutputTarget::Kind::Overwrite;
  if (regular && ::fsync(fd_.get()) != 0) throw_errno();
  stage_ = Stage::Finished;
}

bool ReplacingFile::link_into_place() {
  const int folder = target_.folder_.get();
  const std::string proc = proc_path(fd_.get());
  // A missing target takes the file at once, leaving no name behind at any moment.
  if (::linkat(AT_FDCWD, proc.c_str(), folder, target_.base_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) throw_errno();
  // linkat never replaces a file: link to a fresh name and rename that over the target. Until
  // the rename (two system calls later) a kill would leave this name behind.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(target_.base_);
    if (::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = std::move(name);
      return false;
    }
    if (errno != EEXIST) throw_errno();
  }
  throw_os_error(EEXIST);
}

void ReplacingFile::rename_into_place(bool keep_old) {
  const int folder = target_.folder_.get();
  bool no_old_file = false;
  if (keep_old) {
    // The old file swaps names with the new one and waits under the hidden name until the
    // call keeps or takes back the new one.
    if (exchange(folder, temp_, target_.base_)) {
      struct stat st {};
      if (::fstatat(folder, temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        // A folder took the name meanwhile: it gets it back, and the replacement fails as a
        // rename over it would.
        exchange(folder, temp_, target_.base_);
        throw_os_error(EISDIR);
      }
      old_ = std::move(temp_);
      temp_.clear();
      return;
    }
    no_old_file = errno == ENOENT;
    // A file system that cannot exchange names (EINVAL, ENOSYS): the old file is kept through
    // a second link. Without hard links it cannot be kept; a failure of another kind meets the
    // rename below too.
    for (int attempt = 0; attempt < 100 && !no_old_file && old_.empty(); ++attempt) {
      std::string name = temp_name(target_.base_);
      if (::linkat(folder, target_.base_.c_str(), folder, name.c_str(), 0) == 0) {
        old_ = std::move(name);
      } else if (errno == ENOENT) {
        no_old_file = true;
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  if (::renameat(folder, temp_.c_str(), folder, target_.base_.c_str()) != 0) {
    const int e = errno;
    drop_old();
    throw_os_error(e);
  }
  temp_.clear();
  created_ = no_old_file;
}

void ReplacingFile::place(bool keep_old) {
  TARVEX_CHECK(stage_ == Stage::Finished, "file put in place before it was finished, or twice");
  const int folder = target_.folder_.get();
  const bool linked_as_target = mode_ == Mode::Unnamed && link_into_place();
  if (::close(fd_.release()) != 0) {
    const int e = errno;
    if (linked_as_target) ::unlinkat(folder, target_.base_.c_str(), 0);  // there was no target before
    throw_os_error(e);
  }
  if (!temp_.empty()) rename_into_place(keep_old);
  created_ = created_ || linked_as_target;
  stage_ = Stage::Placed;
}

void ReplacingFile::take_back() noexcept {
  if (stage_ != Stage::Placed) return;
  const int folder = target_.folder_.get();
  if (!old_.empty()) {
    // The new file loses its only name; a failure leaves the old one under its hidden name.
    ::renameat(folder, old_.c_str(), folder, target_.base_.c_str());
    old_.clear();
  } else if (created_) {
    ::unlinkat(folder, target_.base_.c_str(), 0);
  }
  created_ = false;
}

void ReplacingFile::drop_old() noexcept {
  if (old_.empty()) return;
  ::unlinkat(target_.folder_.get(), old_.c_str(), 0);
  old_.clear();
}

// ---- group ----

OutputGroup::~OutputGroup() {
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) (*it)->take_back();
}

void OutputGroup::place(ReplacingFile& file) {
  placed_.push_back(&file);
  file.place(true);
}

void OutputGroup::keep() noexcept {
  for (ReplacingFile* f : placed_) f->drop_old();
  placed_.clear();
}

}  // namespace tarvex::io
