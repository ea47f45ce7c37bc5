#pragma once
/// Term files: one gzip member holding three little-endian u64 (count, key_len, n_units) and then
/// `count` records of key_len key bytes and a little-endian f64 coefficient.
///
/// Files are untrusted input: no buffer is sized from a stored count or length beyond a bounded
/// amount, buffers grow only as bytes arrive, and every failure is an OSError.

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/io/replacing_file.h"
#include "core/errors.h"
#include "core/invariant.h"
#include "core/runtime/cancel.h"
#include "core/runtime/release_later.h"
#include "core/storage/term_map.h"
#include "core/storage/term_table.h"

namespace tarvex::io {

/// Text of an OSError for a stream that ends before a field or record is complete.
inline constexpr const char* kShortRead = "failed to fill whole buffer";

/// Writes one gzip member (header 1F 8B 08 00 00000000 00 FF, level 6) to a file, replacing
/// the target only when complete (see ReplacingFile). Every failure, the last flush and the
/// close included, raises OSError "<system text> (os error N)".
class GzipFileWriter : public ReplacingFileWriter<GzipFileWriter> {
 public:
  explicit GzipFileWriter(OutputTarget target);
  explicit GzipFileWriter(const std::string& path) : GzipFileWriter(OutputTarget(path)) {}
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;
  /// Unless put in place, the temporary file is removed and the target left as it was.
  ~GzipFileWriter();

  void write(const void* data, std::size_t n);
  void write_u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b, 8);
  }
  void write_f64(double v) { write_u64(std::bit_cast<std::uint64_t>(v)); }
  /// Ends the member, writes the trailer and syncs the file (see ReplacingFile::finish).
  void finish();

 private:
  void deflate_input(int flush);

  z_stream zs_{};
  bool z_ready_ = false;
  std::vector<std::uint8_t> in_;
  std::size_t in_len_ = 0;
  std::vector<std::uint8_t> out_;
};

/// Ends a read whose `inflate` call returned rc, when rc is an error: std::bad_alloc when zlib
/// ran out of memory, else OSError "invalid gzip header" while the header is incomplete,
/// "corrupt gzip stream does not have a matching checksum" when the trailer's CRC-32 or length
/// differs from the data, "corrupt deflate stream" for anything else. Every gzip reader (term
/// files, model-file blocks) checks its members through this one place.
void check_inflate(int rc, const z_stream& zs, const gz_header& head);

/// Reads the decompressed bytes of the first gzip member of a file, on demand.
/// Accepts any valid gzip header; bytes after the data asked for are not read.
class GzipFileReader {
 public:
  /// Opens the file read-only (OSError on failure); nothing is read yet.
  explicit GzipFileReader(const std::string& path);
  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;
  ~GzipFileReader();

  /// Exactly n bytes, else OSError: "failed to fill whole buffer" when the data ends first,
  /// "invalid gzip header", "corrupt deflate stream" or
  /// "corrupt gzip stream does not have a matching checksum" for damaged input, the system's
  /// text for a read error. The bytes delivered before a failure are consumed.
  void read_exact(std::uint8_t* dst, std::size_t n);
  std::uint64_t read_u64() {
    std::uint8_t b[8];
    read_exact(b, 8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[i]} << (8 * i);
    return v;
  }
  double read_f64() { return std::bit_cast<double>(read_u64()); }

  /// Reads on to the end of the member, dropping the data, so that its trailer (CRC-32 and
  /// length) is checked: a file cut short before it is the OSError "failed to fill whole
  /// buffer", a damaged one the decoder's text. Bytes after the member are not read. A cancelled
  /// call stops before the next piece is decoded, so calling again reads on.
  void finish();

 private:
  /// Decodes the next piece into out_; leaves it empty at the end of the data.
  void fill();

  int fd_ = -1;
  z_stream zs_{};
  gz_header head_{};
  bool z_ready_ = false;
  bool file_eof_ = false;
  bool stream_end_ = false;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
  std::size_t out_len_ = 0;
};

struct Header {
  std::uint64_t count = 0;
  std::uint64_t key_len = 0;
  std::uint64_t n_units = 0;
};

/// The largest key a term store can hold: a row holds two planes of at most kMaxUnits bits.
inline constexpr std::uint64_t kMaxKeyBytes = 2 * (storage::kMaxUnits / 8);

/// Reads the header and refuses a register or key width that no term store can hold, before
/// any key byte is read: such a file cannot be loaded, and its keys would cost memory for
/// nothing.
inline Header read_header(GzipFileReader& r) {
  Header h;
  h.count = r.read_u64();
  h.key_len = r.read_u64();
  h.n_units = r.read_u64();
  if (h.n_units > storage::kMaxUnits) {
    throw OSError("term file register of " + std::to_string(h.n_units) + " units exceeds the largest a term sum holds (" +
                  std::to_string(storage::kMaxUnits) + ")");
  }
  if (h.key_len > kMaxKeyBytes) {
    throw OSError("term file key length of " + std::to_string(h.key_len) +
                  " bytes exceeds the largest a term sum holds (" + std::to_string(kMaxKeyBytes) + ")");
  }
  return h;
}

/// Reads key_len bytes into buf. The buffer grows with the bytes that actually arrive, so a
/// hostile key length costs no more memory than the file really holds.
inline void read_key(GzipFileReader& r, std::vector<std::uint8_t>& buf, std::uint64_t key_len) {
  if (buf.size() == key_len) {
    if (key_len > 0) r.read_exact(buf.data(), buf.size());
    return;
  }
  constexpr std::size_t kStep = std::size_t{1} << 16;
  buf.clear();
  std::size_t have = 0;
  while (have < key_len) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(key_len - have, std::max(have, kStep)));
    buf.resize(have + want);
    r.read_exact(buf.data() + have, want);
    have += want;
  }
}

/// OSError "term file record {index} acts on {noun} {unit} outside the file's register of {n}
/// {noun}s".
[[noreturn]] void throw_record_outside_register(std::uint64_t index, const char* noun, std::uint64_t unit,
                                               std::uint64_t n_units);

/// The term of record `index`, the one decoder of every reader. A key too short for n_units is
/// an unreadable file (OSError with the decoder's fixed text); so is a key that sets a unit at or
/// beyond n_units, which no sum of the file's register holds (bytes the term type does not read
/// as bits are not checked).
template <algebra::AbstractTerm T>
T decode_key(const std::vector<std::uint8_t>& key, std::uint64_t n_units, std::uint64_t index) {
  T term = [&] {
    try {
      return T::from_bytes_vec(std::span<const std::uint8_t>(key.data(), key.size()), key.size(), n_units);
    } catch (const InvariantError& e) {
      throw OSError(e.what());
    }
  }();
  if (const std::optional<std::uint64_t> unit = term.first_unit_outside())
    throw_record_outside_register(index, T::kUnitNoun, *unit, n_units);
  return term;
}

/// Writes the whole file's content to w (the caller commits it). key_len and n_units come from
/// the first term (0 for no terms).
template <algebra::AbstractTerm T>
void write_terms(GzipFileWriter& w, std::span<const std::pair<T, double>> terms) {
  w.write_u64(terms.size());
  if (terms.empty()) {
    w.write_u64(0);
    w.write_u64(0);
  } else {
    w.write_u64(terms.front().first.to_bytes_vec().size());
    w.write_u64(terms.front().first.unit_count());
  }
  for (const auto& [term, coeff] : terms) {
    const std::vector<std::uint8_t> key = term.to_bytes_vec();
    w.write(key.data(), key.size());
    w.write_f64(coeff);
  }
}

/// Writes the whole file.
template <algebra::AbstractTerm T>
void save_terms_to_file(std::span<const std::pair<T, double>> terms, OutputTarget target) {
  GzipFileWriter w(std::move(target));
  write_terms<T>(w, terms);
  w.commit();
}

template <algebra::AbstractTerm T>
void save_terms_to_file(std::span<const std::pair<T, double>> terms, const std::string& path) {
  save_terms_to_file<T>(terms, OutputTarget(path));
}

template <algebra::AbstractTerm T>
void save_terms_to_file(const storage::TermMap<T, double>& terms, const std::string& path) {
  save_terms_to_file<T>(std::span<const std::pair<T, double>>(terms.entries()), path);
}

/// Upper bound on the entries reserved from a file's count before any record has arrived.
inline constexpr std::uint64_t kMaxReservedTerms = std::uint64_t{1} << 16;

/// Reads a whole file; a later record with an equal term replaces the earlier coefficient. The
/// member is read to its end, so a file cut short after its last record is refused too.
template <algebra::AbstractTerm T>
storage::TermMap<T, double> load_terms_from_file(const std::string& path) {
  GzipFileReader r(path);
  const Header h = read_header(r);
  storage::TermMap<T, double> map;
  try {
    map.reserve(static_cast<std::size_t>(std::min(h.count, kMaxReservedTerms)));
    std::vector<std::uint8_t> key;
    for (std::uint64_t i = 0; i < h.count; ++i) {
      read_key(r, key, h.key_len);
      const double coeff = r.read_f64();
      map.insert_or_assign(decode_key<T>(key, h.n_units, i), coeff);
    }
    r.finish();
  } catch (const runtime::Cancelled&) {
    // Millions of records take a large part of a second to free: a stopped load returns at once.
    runtime::release_later(std::move(map));
    throw;
  }
  return map;
}

}  // namespace tarvex::io
