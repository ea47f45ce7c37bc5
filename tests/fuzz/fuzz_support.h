#pragma once
/// What the file-reader fuzz targets share: the input handed to a reader as a path (an in-memory
/// file, so no disk is touched per input), a scratch folder for round trips, and the check that
/// ends the process on a broken expectation (libFuzzer and the replay driver report it).
///
/// A target catches only the exceptions its reader is meant to raise; anything else escapes,
/// ends the process and is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvex::fuzz {

/// Ends the process when a cross-check between readers fails.
inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

/// The current input as a file: one memory-backed file, rewritten for every input and opened by
/// the readers through /proc/self/fd.
class InputFile {
 public:
  InputFile() {
    fd_ = ::memfd_create("tarvex-fuzz-input", MFD_CLOEXEC);
    require(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(const std::uint8_t* data, std::size_t size) {
    require(::ftruncate(fd_, 0) == 0, "ftruncate");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      require(n > 0, "pwrite");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

/// A private folder for files written back during a round trip, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvex-fuzz-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace tarvex::fuzz
