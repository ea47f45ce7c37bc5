/*
 * Writes and reads gzip-compressed term files. `GzipFileWriter` writes compressed bytes to a
 * temporary file in the target's folder and renames it over the target in `commit`, so the old
 * content survives a failed save; a missing or uncommitted temporary file is removed by the
 * destructor. Written bytes collect in a 32 KiB buffer and are compressed whenever it fills, then
 * finished with the gzip trailer at commit. `GzipFileReader` reads file chunks, inflates them into
 * an 8 KiB buffer and serves exact-length reads from it. It turns zlib failures into OSError
 * messages that tell a bad header, a checksum mismatch and other corruption apart.
 */
#include "core/interface/term_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <random>

namespace tarvex::term_io {

namespace {

// The raw-file buffer size for both directions, and the decoded-output buffer size for the reader.
constexpr std::size_t kFileBuffer = 32768;
constexpr std::size_t kDecodedBuffer = 8192;
constexpr int kLevel = 6;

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

// ---- writer ----

GzipFileWriter::GzipFileWriter(const std::string& path) : target_(path), in_(kFileBuffer), out_(kFileBuffer) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // A file that may not be written stays refused, as opening it for writing would be.
  if (exists && S_ISREG(st.st_mode) && ::access(path.c_str(), W_OK) != 0) throw_errno();
  bool in_place = exists && !S_ISREG(st.st_mode);  // a device, a pipe, a folder: as asked
  if (!in_place) {
    std::string place = path;
    if (exists) {
      // Replace the file a symbolic link points at, not the link itself.
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        place = real;
        std::free(real);
      }
    }
    fd_ = create_temp(folder_of(place), base_of(place), temp_);
    if (fd_ < 0) {
      // A folder that takes no new files still lets an existing, writable file be rewritten.
      const int e = errno;
      // Falling back is allowed only when the target exists and the folder refused the temporary
      // file for permission reasons; the target is then truncated and rewritten directly, with no
      // temporary file to rename.
      if (!exists || (e != EACCES && e != EPERM)) throw_os_error(e);
      temp_.clear();
      in_place = true;
    }
    if (!in_place) {
      target_ = place;
      if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0) {
        const int e = errno;
        close_fd();
        ::unlink(temp_.c_str());
        throw_os_error(e);
      }
    }
  }
  if (in_place) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_errno();
  }
  // Adding 16 to the window bits makes zlib emit a gzip wrapper instead of a zlib one.
  const int rc = deflateInit2(&zs_, kLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    close_fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw OSError("gzip encoder could not start");
  }
  z_ready_ = true;
  // Modification time 0, no name, operating system "unknown" (255).
  static gz_header head = [] {
    gz_header h{};
    h.os = 255;
    return h;
  }();
  deflateSetHeader(&zs_, &head);
}

GzipFileWriter::~GzipFileWriter() {
  if (z_ready_) deflateEnd(&zs_);
  if (!committed_) {
    close_fd();
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
}

void GzipFileWriter::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void GzipFileWriter::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // When the input buffer fills it is compressed at once, so `in_len_` is below the buffer size
    // whenever this returns.
    const std::size_t k = std::min(n, in_.size() - in_len_);
    std::memcpy(in_.data() + in_len_, p, k);
    in_len_ += k;
    p += k;
    n -= k;
    if (in_len_ == in_.size()) deflate_input(Z_NO_FLUSH);
  }
}

void GzipFileWriter::deflate_input(int flush) {
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_len_);
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) throw OSError("gzip encoder failed");
    write_out(out_.data(), out_.size() - zs_.avail_out);
    // With Z_FINISH the loop ends only at stream end; otherwise it ends when all input is consumed
    // and the output buffer was not filled, because a full output buffer may mean zlib has more
    // output pending.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_len_ = 0;
}

void GzipFileWriter::write_out(const std::uint8_t* p, std::size_t n) {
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

void GzipFileWriter::commit() {
  TARVEX_CHECK(!committed_ && fd_ >= 0, "term file committed twice");
  // If anything here throws, `committed_` stays false and the destructor removes the temporary
  // file, leaving the target untouched.
  deflate_input(Z_FINISH);
  if (!temp_.empty() && ::fsync(fd_) != 0) throw_errno();
  const int fd = fd_;
  // `fd_` is cleared before closing so that a failing close is not followed by a second close in
  // the destructor.
  fd_ = -1;
  if (::close(fd) != 0) throw_errno();
  if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno();
  committed_ = true;
}

// ---- reader ----

GzipFileReader::GzipFileReader(const std::string& path) : in_(kFileBuffer), out_(kDecodedBuffer) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno();
  // This accepts only gzip-wrapped streams.
  const int rc = inflateInit2(&zs_, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    ::close(fd_);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw OSError("gzip decoder could not start");
  }
  z_ready_ = true;
  // zlib fills `head_` as it parses the header and sets `done` to 1 once the header is complete;
  // `fill` uses that to tell header errors from data errors.
  inflateGetHeader(&zs_, &head_);
}

GzipFileReader::~GzipFileReader() {
  if (z_ready_) inflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

void GzipFileReader::read_exact(std::uint8_t* dst, std::size_t n) {
  while (n > 0) {
    if (out_pos_ == out_len_) {
      fill();
      // No output after a refill means the stream or the file has ended before n bytes were read.
      if (out_len_ == 0) throw OSError(kShortRead);
    }
    const std::size_t k = std::min(n, out_len_ - out_pos_);
    std::memcpy(dst, out_.data() + out_pos_, k);
    out_pos_ += k;
    dst += k;
    n -= k;
  }
}

void GzipFileReader::fill() {
  out_pos_ = out_len_ = 0;
  // Once the gzip stream has ended, no further output is produced, even if bytes follow in the
  // file.
  if (stream_end_) return;
  zs_.next_out = out_.data();
  zs_.avail_out = static_cast<uInt>(out_.size());
  // Loops until inflate produces at least one byte, refilling raw input whenever it runs out.
  while (zs_.avail_out == out_.size()) {
    if (zs_.avail_in == 0 && !file_eof_) {
      ssize_t got;
      do {
        got = ::read(fd_, in_.data(), in_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw_errno();
      // At end of file the input stays empty, so the check below can end the loop.
      if (got == 0) file_eof_ = true;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
      break;
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      const std::string msg = zs_.msg ? zs_.msg : "";
      // An error before the header is complete is reported as a bad header, whatever zlib's
      // message says.
      if (head_.done != 1) throw OSError("invalid gzip header");
      if (msg == "incorrect data check" || msg == "incorrect length check")
        throw OSError("corrupt gzip stream does not have a matching checksum");
      throw OSError("corrupt deflate stream");
    }
    // No progress possible: the file ended inside the stream.
    if (zs_.avail_in == 0 && file_eof_) break;
  }
  out_len_ = out_.size() - zs_.avail_out;
}

}  // namespace tarvex::term_io
