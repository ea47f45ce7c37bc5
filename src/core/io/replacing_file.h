#pragma once
/// The output file of a save or a run, which must not destroy the old content when it fails.
///
/// A target is resolved once, when the call that writes it starts (`OutputTarget`): a relative
/// name against the working folder of that moment, symbolic links followed to the file they
/// name. Everything later happens relative to a descriptor of the folder found then, so a change
/// of working folder meanwhile moves nothing.
///
/// A regular (or missing) target is written to a temporary file in its folder and put in place
/// once complete, so the old content stays until the new one is whole. The temporary file has
/// no name while it is written (O_TMPFILE), so a process killed mid-save leaves nothing behind;
/// where the file system cannot make unnamed files, it is a named file removed on every error
/// path. A target that may not be written is refused as opening it would be, and so is a new
/// target in a folder that takes no new files. An existing file that cannot be replaced (no write
/// permission on its folder, another user's file in a sticky folder, a mount point of its own such
/// as a file bind-mounted into a container) but that may itself be written is written in place,
/// as opening it for writing would: it keeps its inode, owner, links and mode, and is truncated
/// only when its writing starts. Other targets (devices, pipes) are written in place, and a name
/// of one of this process's descriptors (/dev/stdout, /proc/self/fd/N) is written through a
/// duplicate of that descriptor, at its position. Every failure, the last sync and the close
/// included, raises OSError "<system text> (os error N)".

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/cancel.h"

namespace tarvex::io {

/// A descriptor closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  ~FileDescriptor() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// Where an output goes, found once. Resolving opens nothing but folders (and duplicates a
/// named descriptor), creates nothing and never blocks on the target.
class OutputTarget {
 public:
  /// Follows path to the name it ends in and tries that name: OSError with the error opening it
  /// for writing would give for an empty or too long name, a missing folder, a component that is
  /// not a folder, a folder as the target, a file that may not be written, a closed or
  /// read-only descriptor.
  explicit OutputTarget(const std::string& path);

  /// Whether both name one file: the same name in the same folder, or the same existing file.
  bool same_file(const OutputTarget& other) const noexcept;

  /// Makes resolutions tell a mount point by mount ids, as on a kernel whose statx does not tell
  /// (tests).
  static void force_mount_ids(bool on) noexcept;

 private:
  friend class ReplacingFile;
  /// Overwrite: an existing regular file that cannot be replaced (its folder's rights, a mount
  /// point of its own), written in place.
  enum class Kind { Missing, Regular, Overwrite, InPlace, Descriptor };

  Kind kind_ = Kind::Missing;
  FileDescriptor folder_;  // O_PATH, the folder holding base_
  std::string base_;       // the name in that folder
  FileDescriptor desc_;    // Descriptor: the duplicate written through
  /// The existing file (its folder for a missing one): st_dev and st_ino tell files apart, st_mode
  /// is what a replacement keeps.
  struct stat st_ {};
};

/// Ctrl-C that came while outputs were written and synced keeps the old files: asked once more
/// (at once, whatever the poll interval) after the last sync and right before the first output
/// is put in place; throws runtime::Cancelled. After that, a signal is the caller's to handle.
inline void stop_if_cancelled_before_placing() {
  if (runtime::cancel_requested_now()) throw runtime::Cancelled{};
}

class ReplacingFile {
 public:
  explicit ReplacingFile(OutputTarget target);
  explicit ReplacingFile(const std::string& path) : ReplacingFile(OutputTarget(path)) {}
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  /// Unless put in place, the temporary file is dropped and the target left as it was.
  ~ReplacingFile();

  /// Writes all n bytes (unbuffered).
  void write(const void* data, std::size_t n);
  /// Syncs the new content: putting it in place is all that is left.
  void finish();
  /// Puts the finished file in place and closes it.
  void put_in_place() { place(false); }
  void commit() {
    finish();
    if (!in_place()) stop_if_cancelled_before_placing();
    put_in_place();
  }
  /// Whether the target is written as it goes (a device, a pipe, a descriptor, a file its
  /// folder will not let be replaced): such a file cannot keep its old content.
  bool in_place() const noexcept { return mode_ == Mode::InPlace; }

  /// Makes saves use named temporary files, as on a file system without unnamed ones (tests).
  static void force_named_temporaries(bool on) noexcept;
  /// Makes replacements keep the old file through a hard link, as on a file system that cannot
  /// exchange two names (tests).
  static void force_link_backups(bool on) noexcept;

 private:
  friend class OutputGroup;
  enum class Mode { InPlace, Unnamed, Named };
  enum class Stage { Writing, Finished, Placed };

  void open_temporary();
  /// What the first write or the finish does first: truncates a file written in place, and lets
  /// the process's own buffered output for a descriptor go ahead of this file's.
  void start_writing();
  /// Gives the unnamed file a name; true when that name is the target's own.
  bool link_into_place();
  /// Puts a replacement's file on the target's name; with keep_old, an old file it replaces
  /// stays under a hidden name (old_) so that it can be taken back.
  void rename_into_place(bool keep_old);
  /// Puts the finished file in place and closes it (see rename_into_place).
  void place(bool keep_old);
  /// Undoes `place`: the old file back on the target's name, or the new name removed when there
  /// was none. A failure is left as it is: the old file then keeps its hidden name.
  void take_back() noexcept;
  /// Removes the old file kept by `place`.
  void drop_old() noexcept;

  OutputTarget target_;
  Mode mode_ = Mode::InPlace;
  Stage stage_ = Stage::Writing;
  bool started_ = false;  // start_writing has run
  std::string temp_;  // a named temporary in the target's folder that exists and must go on failure
  std::string old_;   // placed with keep_old: the hidden name of the target's old file
  bool created_ = false;  // placed on a name that had no file
  FileDescriptor fd_;
};

/// The outputs of one call, put in place together: if one fails, those already placed are taken
/// back (their old files restored, or their new names removed), so every replaced target stays
/// as it was. A file written in place cannot be taken back: such files are best placed last.
class OutputGroup {
 public:
  OutputGroup() = default;
  OutputGroup(const OutputGroup&) = delete;
  OutputGroup& operator=(const OutputGroup&) = delete;
  /// Takes back every file placed, unless kept.
  ~OutputGroup();

  /// Puts a finished file in place (see ReplacingFile::put_in_place), keeping the target's old
  /// file until `keep`. The file must outlive the group.
  void place(ReplacingFile& file);
  /// The call has succeeded: the old files go.
  void keep() noexcept;

 private:
  std::vector<ReplacingFile*> placed_;
};

/// Called before the first write through one of this process's descriptors, so that what the
/// process buffered for it elsewhere (the interpreter's sys.stdout) comes first. Never throws.
using DescriptorWriteHook = void (*)() noexcept;
void set_descriptor_write_hook(DescriptorWriteHook hook) noexcept;

/// The steps a writer that buffers into a ReplacingFile shares: Writer::finish writes out what
/// it holds and then calls `file_.finish()`.
template <class Writer>
class ReplacingFileWriter {
 public:
  void put_in_place() { file_.put_in_place(); }
  /// Finishes and puts in place: for a file that is put in place alone.
  void commit() {
    static_cast<Writer*>(this)->finish();
    if (!in_place()) stop_if_cancelled_before_placing();
    put_in_place();
  }
  bool in_place() const noexcept { return file_.in_place(); }
  /// The file itself, to be put in place with others (OutputGroup) once finished.
  ReplacingFile& file() noexcept { return file_; }

 protected:
  explicit ReplacingFileWriter(OutputTarget target) : file_(std::move(target)) {}

  ReplacingFile file_;
};

}  // namespace tarvex::io
