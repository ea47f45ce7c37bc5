/*
 * Implements the gzip writer and reader behind term files. The writer gathers bytes into a 32 KiB
 * buffer, deflates it into its ReplacingFile each time the buffer fills, and on finish ends the
 * member and syncs the file. The reader reads file bytes into in_, inflates them one piece at a
 * time into an 8 KiB out_, and read_exact serves bytes from out_, calling fill whenever it runs
 * dry. Both ask for cancellation once per piece, before any state changes.
 */
#include "core/io/term_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

#include "core/runtime/cancel.h"

namespace tarvex::io {

namespace {

constexpr std::size_t kFileBuffer = 32768;
constexpr std::size_t kDecodedBuffer = 8192;
constexpr int kLevel = 6;

[[noreturn]] void throw_errno() { throw_os_error(errno); }

}  // namespace

// ---- writer ----

GzipFileWriter::GzipFileWriter(OutputTarget target)
    : ReplacingFileWriter(std::move(target)), in_(kFileBuffer), out_(kFileBuffer) {
  // 16 + MAX_WBITS asks zlib for a gzip wrapper with a 32 KiB window instead of a zlib one; 8 is
  // the memory level.
  const int rc = deflateInit2(&zs_, kLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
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
}

void GzipFileWriter::write(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // With 100 bytes already held, a 40000-byte write copies 32668 bytes, deflates them, then
    // holds the other 7332 for a later write or finish.
    const std::size_t k = std::min(n, in_.size() - in_len_);
    std::memcpy(in_.data() + in_len_, p, k);
    in_len_ += k;
    p += k;
    n -= k;
    if (in_len_ == in_.size()) deflate_input(Z_NO_FLUSH);
  }
}

void GzipFileWriter::deflate_input(int flush) {
  // A block boundary is a safe point: a cancelled save drops its unfinished file.
  runtime::checkpoint();
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_len_);
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) throw OSError("gzip encoder failed");
    file_.write(out_.data(), out_.size() - zs_.avail_out);
    // Without Z_FINISH, a full out_ may mean zlib still has output pending, so the loop ends only
    // once all input is taken and out_ was not filled; with Z_FINISH it runs until the trailer is
    // written.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_len_ = 0;
}

void GzipFileWriter::finish() {
  deflate_input(Z_FINISH);
  file_.finish();
}

// ---- reader ----

void throw_record_outside_register(std::uint64_t index, const char* noun, std::uint64_t unit, std::uint64_t n_units) {
  const std::string u = noun;
  throw OSError("term file record " + std::to_string(index) + " acts on " + u + " " + std::to_string(unit) +
                " outside the file's register of " + std::to_string(n_units) + " " + u + "s");
}

void check_inflate(int rc, const z_stream& zs, const gz_header& head) {
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  // Z_OK and Z_BUF_ERROR are no failure here; the caller decides what an empty piece means.
  if (rc != Z_DATA_ERROR && rc != Z_NEED_DICT && rc != Z_STREAM_ERROR) return;
  // head.done becomes 1 only once zlib has read the whole gzip header, so an earlier error is
  // blamed on the header.
  if (head.done != 1) throw OSError("invalid gzip header");
  // zlib's texts for a trailer that does not match the data inflated.
  const std::string msg = zs.msg ? zs.msg : "";
  if (msg == "incorrect data check" || msg == "incorrect length check")
    throw OSError("corrupt gzip stream does not have a matching checksum");
  throw OSError("corrupt deflate stream");
}

GzipFileReader::GzipFileReader(const std::string& path) : in_(kFileBuffer), out_(kDecodedBuffer) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno();
  const int rc = inflateInit2(&zs_, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    ::close(fd_);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw OSError("gzip decoder could not start");
  }
  z_ready_ = true;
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
      if (out_len_ == 0) throw OSError(kShortRead);
    }
    const std::size_t k = std::min(n, out_len_ - out_pos_);
    std::memcpy(dst, out_.data() + out_pos_, k);
    out_pos_ += k;
    dst += k;
    n -= k;
  }
}

void GzipFileReader::finish() {
  for (;;) {
    fill();
    // Stream end is checked first because the last piece may be empty while the member is still
    // complete.
    if (stream_end_) break;
    if (out_len_ == 0) throw OSError(kShortRead);
  }
  out_pos_ = out_len_ = 0;
}

void GzipFileReader::fill() {
  runtime::checkpoint();
  out_pos_ = out_len_ = 0;
  if (stream_end_) return;
  zs_.next_out = out_.data();
  zs_.avail_out = static_cast<uInt>(out_.size());
  // inflate can take input without producing output (a header, say), so the loop runs until some
  // bytes are decoded or the data ends.
  while (zs_.avail_out == out_.size()) {
    if (zs_.avail_in == 0 && !file_eof_) {
      ssize_t got;
      do {
        got = ::read(fd_, in_.data(), in_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw_errno();
      if (got == 0) file_eof_ = true;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
      break;
    }
    check_inflate(rc, zs_, head_);
    // No progress possible: the file ended inside the stream.
    if (zs_.avail_in == 0 && file_eof_) break;
  }
  out_len_ = out_.size() - zs_.avail_out;
}

}  // namespace tarvex::io
