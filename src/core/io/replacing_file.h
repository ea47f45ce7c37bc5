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
/// path. A target that may not be written is refused as opening it would be, and so is any
/// target in a folder that takes no new files. Other targets (devices, pipes) are written in
/// place, and a name of one of this process's descriptors (/dev/stdout, /proc/self/fd/N) is
/// written through a duplicate of that descriptor, at its position. Every failure, the last sync
/// and the close included, raises OSError "<system text> (os error N)".

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>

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

 private:
  friend class ReplacingFile;
  enum class Kind { Missing, Regular, InPlace, Descriptor };

  Kind kind_ = Kind::Missing;
  FileDescriptor folder_;  // O_PATH, the folder holding base_
  std::string base_;       // the name in that folder
  FileDescriptor desc_;    // Descriptor: the duplicate written through
  /// The existing file (its folder for a missing one): st_dev and st_ino tell files apart, st_mode
  /// is what a replacement keeps.
  struct stat st_ {};
};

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
  void put_in_place();
  void commit() {
    finish();
    put_in_place();
  }
  /// Whether the target is written as it goes (a device, a pipe, a descriptor): such a file has
  /// no old content to keep.
  bool in_place() const noexcept { return mode_ == Mode::InPlace; }

  /// Makes saves use named temporary files, as on a file system without unnamed ones (tests).
  static void force_named_temporaries(bool on) noexcept;

 private:
  enum class Mode { InPlace, Unnamed, Named };
  enum class Stage { Writing, Finished, Placed };

  void open_temporary();
  /// Gives the unnamed file a name; true when that name is the target's own.
  bool link_into_place();

  OutputTarget target_;
  Mode mode_ = Mode::InPlace;
  Stage stage_ = Stage::Writing;
  std::string temp_;  // a named temporary in the target's folder that exists and must go on failure
  FileDescriptor fd_;
};

/// The steps a writer that buffers into a ReplacingFile shares: Writer::finish writes out what
/// it holds and then calls `file_.finish()`.
template <class Writer>
class ReplacingFileWriter {
 public:
  void put_in_place() { file_.put_in_place(); }
  /// Finishes and puts in place: for a file that is put in place alone.
  void commit() {
    static_cast<Writer*>(this)->finish();
    put_in_place();
  }
  bool in_place() const noexcept { return file_.in_place(); }

 protected:
  explicit ReplacingFileWriter(OutputTarget target) : file_(std::move(target)) {}

  ReplacingFile file_;
};

}  // namespace tarvex::io
