#include "surrogate/model_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/errors.h"
#include "core/runtime/cancel.h"
#include "core/runtime/pool.h"
#include "core/io/replacing_file.h"
#include "core/io/term_io.h"
#include "surrogate/model.h"

namespace tarvex::surrogate {

namespace {

constexpr std::size_t kWriteBuffer = 8192;
constexpr std::size_t kReadBuffer = 65536;
/// zlib counts in 32 bits: larger blocks are fed in pieces of this size.
constexpr std::size_t kZlibPiece = std::size_t{1} << 30;
/// Input bytes compressed between two safe points of a save.
constexpr std::size_t kCancelPiece = std::size_t{1} << 20;

// ---- little-endian fields ----

std::uint64_t get_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}
std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

/// The raw file through an 8 KiB buffer.
class FileOut : public io::ReplacingFileWriter<FileOut> {
 public:
  explicit FileOut(io::OutputTarget target) : ReplacingFileWriter(std::move(target)) { buf_.reserve(kWriteBuffer); }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (buf_.size() + n > kWriteBuffer) flush();
    if (n >= kWriteBuffer) {
      file_.write(p, n);
      return;
    }
    buf_.insert(buf_.end(), p, p + n);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 4);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b, 8);
  }
  void finish() {
    flush();
    file_.finish();
  }

 private:
  void flush() {
    if (!buf_.empty()) file_.write(buf_.data(), buf_.size());
    buf_.clear();
  }
  std::vector<std::uint8_t> buf_;
};

/// The raw file, read on demand; a stream that ends early is the short-read OSError.
class FileIn {
 public:
  explicit FileIn(const std::string& path) : buf_(kReadBuffer) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno);
  }
  ~FileIn() { ::close(fd_); }
  FileIn(const FileIn&) = delete;
  FileIn& operator=(const FileIn&) = delete;

  void read_exact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      if (pos_ == len_) fill();
      const std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
  }
  std::uint64_t u64() {
    std::uint8_t b[8];
    read_exact(b, 8);
    return get_u64(b);
  }
  /// n bytes; the buffer grows with the bytes that arrive, so a hostile length costs no more
  /// memory than the file holds.
  std::vector<std::uint8_t> block(std::uint64_t n) {
    std::vector<std::uint8_t> out;
    std::size_t have = 0;
    while (have < n) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - have, std::max<std::size_t>(have, kReadBuffer)));
      out.resize(have + want);
      read_exact(out.data() + have, want);
      have += want;
    }
    return out;
  }

 private:
  void fill() {
    runtime::checkpoint();
    ssize_t got;
    do {
      got = ::read(fd_, buf_.data(), buf_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw_os_error(errno);
    if (got == 0) throw OSError(io::kShortRead);
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
  }

  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

/// n length-prefixed blocks: the n lengths, then the blocks back to back.
std::vector<std::vector<std::uint8_t>> read_blocks(FileIn& in) {
  const std::uint64_t n = in.u64();
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t i = 0; i < n; ++i) lengths.push_back(in.u64());
  std::vector<std::vector<std::uint8_t>> blocks;
  blocks.reserve(lengths.size());
  for (const std::uint64_t len : lengths) blocks.push_back(in.block(len));
  return blocks;
}

/// The data of one gzip member held in memory, inflated on demand through a bounded buffer.
class MemberReader {
 public:
  explicit MemberReader(std::span<const std::uint8_t> block) : block_(block), buf_(kReadBuffer) {
    const int rc = inflateInit2(&zs_, 16 + MAX_WBITS);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw OSError("gzip decoder could not start");
    inflateGetHeader(&zs_, &head_);
  }
  ~MemberReader() { inflateEnd(&zs_); }
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  /// Up to n bytes; fewer only where the member's data ends.
  std::size_t read(std::uint8_t* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_ && !fill()) break;
      const std::size_t k = std::min(n - got, len_ - pos_);
      std::memcpy(dst + got, buf_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  /// Inflates the rest of the member through the buffer and drops it: the member's CRC-32 and
  /// length are checked without holding data nobody reads.
  void skip_to_end() {
    while (fill()) {
    }
  }

 private:
  /// The next piece of data into the buffer; false at the end of the member.
  bool fill() {
    runtime::checkpoint();
    pos_ = len_ = 0;
    if (end_) return false;
    while (len_ == 0 && !end_) {
      if (zs_.avail_in == 0 && fed_ < block_.size()) {
        const std::size_t piece = std::min(block_.size() - fed_, kZlibPiece);
        zs_.next_in = const_cast<Bytef*>(block_.data() + fed_);
        zs_.avail_in = static_cast<uInt>(piece);
        fed_ += piece;
      }
      zs_.next_out = buf_.data();
      zs_.avail_out = static_cast<uInt>(buf_.size());
      const int r = inflate(&zs_, Z_NO_FLUSH);
      len_ = buf_.size() - zs_.avail_out;
      if (r == Z_STREAM_END) {
        end_ = true;
        break;
      }
      io::check_inflate(r, zs_, head_);
      // No progress possible: the block ended inside the member.
      if (len_ == 0 && zs_.avail_in == 0 && fed_ == block_.size()) throw OSError(io::kShortRead);
    }
    return len_ > 0;
  }

  std::span<const std::uint8_t> block_;
  z_stream zs_{};
  gz_header head_{};
  std::size_t fed_ = 0;
  bool end_ = false;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

/// Operations reserved from a block's stored count before they arrive.
constexpr std::uint64_t kMaxReservedOps = 4096;

/// Ops of one op block, with slots as stored. Only the count and the operations are inflated
/// into memory; bytes after the last operation are skipped in bounded pieces.
CompiledCoeff decode_ops(std::span<const std::uint8_t> block) {
  MemberReader in(block);
  std::uint8_t b[17];
  if (in.read(b, 8) != 8) throw OSError(kBadModelFile);
  const std::uint64_t count = get_u64(b);
  CompiledCoeff out;
  out.ops.reserve(static_cast<std::size_t>(std::min(count, kMaxReservedOps)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (in.read(b, 1) != 1) throw OSError(kBadModelFile);
    const std::uint8_t tag = b[0];
    static constexpr std::size_t kSize[5] = {9, 17, 17, 13, 13};
    if (tag > 4) throw OSError("corrupt CompiledCoeff tape: unknown op tag " + std::to_string(tag));
    if (in.read(b + 1, kSize[tag] - 1) != kSize[tag] - 1) throw OSError(kBadModelFile);
    const std::uint8_t* p = b + 1;
    CompiledOp op;
    op.tag = tag;
    switch (tag) {
      case 0: op.a = get_u64(p); break;
      case 1:
      case 2:
        op.a = get_u64(p);
        op.b = get_u64(p + 8);
        break;
      default:
        op.param = get_u32(p);
        op.a = get_u64(p + 4);
        break;
    }
    out.ops.push_back(op);
  }
  in.skip_to_end();
  return out;
}

std::vector<SurrogateTerm> decode_terms(std::span<const std::uint8_t> b) {
  if (b.size() % 16 != 0) throw OSError(kBadModelFile);
  std::vector<SurrogateTerm> out(b.size() / 16);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].sign = std::bit_cast<double>(get_u64(b.data() + 16 * i));
    out[i].slot = get_u64(b.data() + 16 * i + 8);
  }
  return out;
}

std::vector<std::uint8_t> encode_terms(std::span<const SurrogateTerm> terms) {
  std::vector<std::uint8_t> out(16 * terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::uint64_t s = std::bit_cast<std::uint64_t>(terms[i].sign);
    for (int k = 0; k < 8; ++k) {
      out[16 * i + k] = static_cast<std::uint8_t>(s >> (8 * k));
      out[16 * i + 8 + k] = static_cast<std::uint8_t>(terms[i].slot >> (8 * k));
    }
  }
  return out;
}

}  // namespace

// ---- gzip members ----

std::vector<std::uint8_t> gzip_block(std::span<const std::uint8_t> data) {
  z_stream zs{};
  const int rc = deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw OSError("gzip encoder could not start");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&zs};
  gz_header head{};  // modification time 0, no name, comment or extra field
  head.os = 255;
  deflateSetHeader(&zs, &head);

  std::vector<std::uint8_t> out(std::min<std::size_t>(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kZlibPiece))), kZlibPiece) + 64);
  std::size_t used = 0;
  std::size_t fed = 0;
  for (;;) {
    const std::size_t piece = std::min(data.size() - fed, kZlibPiece);
    zs.next_in = const_cast<Bytef*>(data.data() + fed);
    zs.avail_in = static_cast<uInt>(piece);
    const bool last = fed + piece == data.size();
    int r;
    do {
      runtime::checkpoint();
      if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 4096));
      // The input goes in pieces of kCancelPiece bytes, each followed by a safe point; deflate
      // without a flush writes the same stream however its input is cut.
      const std::size_t step = std::min<std::size_t>(zs.avail_in, kCancelPiece);
      const std::size_t held = zs.avail_in - step;
      zs.avail_in = static_cast<uInt>(step);
      const std::size_t room = std::min(out.size() - used, kZlibPiece);
      zs.next_out = out.data() + used;
      zs.avail_out = static_cast<uInt>(room);
      r = deflate(&zs, last && held == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) throw OSError("gzip encoder failed");
      zs.avail_in += static_cast<uInt>(held);
      used += room - zs.avail_out;
    } while (last ? r != Z_STREAM_END : zs.avail_in != 0);
    fed += piece;
    if (last) break;
  }
  out.resize(used);
  return out;
}

std::vector<std::uint8_t> gunzip_block(std::span<const std::uint8_t> block) {
  MemberReader in(block);
  // Grows with what the member really holds; the first guess is bounded by the block's size.
  std::vector<std::uint8_t> out(std::min<std::size_t>(std::max<std::size_t>(3 * block.size(), 4096), std::size_t{1} << 26));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const std::size_t room = out.size() - used;
    const std::size_t got = in.read(out.data() + used, room);
    used += got;
    if (got < room) break;
  }
  out.resize(used);
  return out;
}

// ---- the model ----

void SurrogateModel::save(const std::string& path) const {
  // The name is tried, and resolved, before the blocks are compressed; nothing is created yet.
  io::OutputTarget target(path);
  runtime::ThreadPool& pool = runtime::ThreadPool::current();
  const std::size_t threads = pool.threads();
  std::vector<std::vector<std::uint8_t>> op_blocks = tape_.serialize_shards_with(threads, gzip_block);
  const std::size_t m = terms_.size();
  const std::size_t c = CompiledCoeff::block_length(m, threads);
  std::vector<std::vector<std::uint8_t>> term_blocks = pool.map((m + c - 1) / c, [&](std::size_t i) {
    const std::size_t b = i * c;
    const std::vector<std::uint8_t> raw = encode_terms(std::span<const SurrogateTerm>(terms_).subspan(b, std::min(c, m - b)));
    return gzip_block(raw);
  });

  // Only now is the file touched: a failed compression leaves no trace.
  FileOut out(std::move(target));
  out.bytes(kModelMagic, 4);
  out.u32(kModelVersion);
  out.u64(n_params_);
  for (const auto* section : {&op_blocks, &term_blocks}) {
    out.u64(section->size());
    for (const auto& b : *section) out.u64(b.size());
    for (const auto& b : *section) out.bytes(b.data(), b.size());
  }
  out.commit();
}

SurrogateModel SurrogateModel::load(const std::string& path) {
  FileIn in(path);
  std::uint8_t head[8];
  in.read_exact(head, 8);
  if (std::memcmp(head, kModelMagic, 4) != 0 || get_u32(head + 4) != kModelVersion) throw OSError(kBadModelFile);
  const std::uint64_t n_params = in.u64();
  runtime::ThreadPool& pool = runtime::ThreadPool::current();

  std::vector<std::vector<std::uint8_t>> blocks = read_blocks(in);
  std::vector<CompiledCoeff> parts =
      pool.map(blocks.size(), [&](std::size_t i) { return decode_ops(blocks[i]); });
  CompiledCoeff tape = CompiledCoeff::concat(std::move(parts));

  blocks = read_blocks(in);
  std::vector<std::vector<SurrogateTerm>> term_parts =
      pool.map(blocks.size(), [&](std::size_t i) { return decode_terms(gunzip_block(blocks[i])); });
  blocks.clear();
  std::size_t n_terms = 0;
  for (const auto& p : term_parts) n_terms += p.size();
  std::vector<SurrogateTerm> terms;
  terms.reserve(n_terms);
  for (const auto& p : term_parts) terms.insert(terms.end(), p.begin(), p.end());

  // Slots that point forward or past the tape would read outside it at evaluation.
  if (!well_formed(terms, tape)) throw OSError(kBadModelFile);
  return SurrogateModel(std::move(terms), std::move(tape), n_params);
}

}  // namespace tarvex::surrogate
