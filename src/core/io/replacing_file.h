#pragma once
/// The output file of a save that must not destroy the old content when it fails.
///
/// A regular (or missing) target is written to a temporary file in its folder and put in place
/// by `commit`, so the old content stays until the new one is complete. The temporary file has
/// no name while it is written (O_TMPFILE), so a process killed mid-save leaves nothing behind;
/// where the file system cannot make unnamed files, it is a named file removed on every error
/// path. A target that may not be written is refused as opening it would be, and so is any
/// target in a folder that takes no new files; other targets (devices, pipes) are written in
/// place. Every failure, the last sync and the close included, raises OSError
/// "<system text> (os error N)".

#include <cstddef>
#include <string>

namespace tarvex::io {

class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& path);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  /// Without a commit the temporary file is dropped and the target left as it was.
  ~ReplacingFile();

  /// Writes all n bytes (unbuffered).
  void write(const void* data, std::size_t n);
  /// Syncs and closes the file and puts it in place.
  void commit();

  /// Makes saves use named temporary files, as on a file system without unnamed ones (tests).
  static void force_named_temporaries(bool on) noexcept;

 private:
  enum class Mode { InPlace, Unnamed, Named };

  void close_fd() noexcept;
  void open_temporary();
  /// Gives the unnamed file a name; true when that name is the target's own.
  bool link_into_place();

  Mode mode_ = Mode::InPlace;
  std::string target_;
  std::string folder_;  // the target's folder, for temporaries
  std::string base_;    // the target's file name
  std::string temp_;    // a named temporary that exists and must go on failure
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace tarvex::io
