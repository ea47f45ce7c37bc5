#pragma once
/// Record-at-a-time reading of a term file: one key buffer, reused.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/term_io.h"
#include "core/runtime/cancel.h"

namespace tarvex::io {

template <algebra::AbstractTerm T>
class TermStreamer {
 public:
  /// Opens the file and reads its header (OSError on failure).
  static TermStreamer open(const std::string& path) {
    auto reader = std::make_unique<GzipFileReader>(path);
    const Header h = read_header(*reader);
    return TermStreamer(std::move(reader), h);
  }

  /// The next record, or none once every counted record was returned. A failure raises OSError
  /// and the streamer stays failed: every later call raises the same error, so a record is never
  /// read from a misaligned position. The call after the last record reads on to the end of the
  /// member, so a file cut short before its trailer fails there. Once finished or failed the
  /// streamer holds no descriptor and no buffers.
  ///
  /// A cancelled call (runtime::Cancelled) is no failure: records are read whole, outside the
  /// call's cancel scope, and only the read to the end of the member stops at its checks, where
  /// the next call reads on. A caller that checks between records can thus stop and resume.
  std::optional<std::pair<T, double>> next() {
    if (!peek()) return std::nullopt;
    return take();
  }

  /// The next record as next() would return it, left in the streamer until take() or drop():
  /// a caller whose keeping of the record can stop finds it here again after the stop, so no
  /// record is lost between the two. Null once every record was returned.
  const std::pair<T, double>* peek() {
    if (!held_ && !read_next()) return nullptr;
    return &*held_;
  }
  /// Hands over the record peek() holds.
  std::pair<T, double> take() {
    std::pair<T, double> record = std::move(*held_);
    held_.reset();
    return record;
  }
  /// Moves past the record peek() holds.
  void drop() noexcept { held_.reset(); }

  /// Records not yet handed over (a held one included).
  std::uint64_t remaining() const noexcept { return remaining_ + (held_ ? 1 : 0); }
  std::uint64_t n_units() const noexcept { return n_units_; }
  std::uint64_t key_len() const noexcept { return key_len_; }

 private:
  /// Reads the next record into held_; false once every record was read.
  bool read_next() {
    if (failed_) std::rethrow_exception(failed_);
    if (remaining_ == 0 && finished_) return false;
    try {
      if (remaining_ == 0) {
        reader_->finish();
        finished_ = true;
        let_go();
        return false;
      }
      const runtime::CancelScope whole_record(nullptr, nullptr);
      read_key(*reader_, key_buf_, key_len_);
      const double coeff = reader_->read_f64();
      held_.emplace(decode_key<T>(key_buf_, n_units_, count_ - remaining_), coeff);
      --remaining_;
      return true;
    } catch (const runtime::Cancelled&) {
      throw;  // the streamer is still aligned
    } catch (...) {
      failed_ = std::current_exception();
      let_go();
      throw;
    }
  }

  TermStreamer(std::unique_ptr<GzipFileReader> r, const Header& h)
      : reader_(std::move(r)), n_units_(h.n_units), count_(h.count), remaining_(h.count), key_len_(h.key_len) {}

  /// Closes the file and frees the buffers: nothing reads them once the streamer has ended, and a
  /// program that keeps many ended streamers must not run out of descriptors.
  void let_go() noexcept {
    reader_.reset();
    std::vector<std::uint8_t>().swap(key_buf_);
  }

  std::vector<std::uint8_t> key_buf_;  // grows to key_len with the first record's bytes
  std::unique_ptr<GzipFileReader> reader_;
  std::uint64_t n_units_;
  std::uint64_t count_;  // records in the file; count_ - remaining_ indexes the next one
  std::uint64_t remaining_;
  std::uint64_t key_len_;
  std::exception_ptr failed_;
  /// A record read and not yet handed over (see peek).
  std::optional<std::pair<T, double>> held_;
  bool finished_ = false;  // the member's trailer was read and checked
};

}  // namespace tarvex::io
