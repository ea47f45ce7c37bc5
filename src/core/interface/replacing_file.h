#pragma once
/// The output file of a save that must not destroy the old content when it fails.
///
/// A regular (or missing) target is written to a temporary file in its folder and renamed over
/// it by `commit`, so the old content stays until the new one is complete. A target that may
/// not be written is refused as opening it would be, and so is any target in a folder that takes
/// no new files; other targets (devices, pipes) are written in place. Every failure,
/// the last sync and the close included, raises OSError "<system text> (os error N)".

#include <cstddef>
#include <string>

namespace tarvex {

class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& path);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  /// Without a commit the temporary file is removed and the target left as it was.
  ~ReplacingFile();

  /// Writes all n bytes (unbuffered).
  void write(const void* data, std::size_t n);
  /// Syncs and closes the file and puts it in place.
  void commit();

 private:
  void close_fd() noexcept;

  std::string target_;
  std::string temp_;  // empty when writing the target in place
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace tarvex
