#pragma once
/// Branches in transit between partitions, and the square matrices of buffers that carry them
/// from the scan (or the claims step) to the exchange merge.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "core/algebra/strings.h"
#include "core/invariant.h"
#include "core/runtime/cancel.h"
#include "core/storage/flat_vector.h"

namespace tarvex::engine {

/// One branch on its way to the partition that owns its key. The hash is computed once by the
/// sender; the receiver uses it for the lookup and the fingerprint without hashing again.
template <class C, std::size_t W>
struct Routed {
  /// The branch's key, in the stored frame.
  algebra::BasisString<W> key;
  /// key.hash_value(): names the owner and the fingerprint.
  std::uint64_t hash = 0;
  /// The branch's coefficient, merged into the owner's row or appended as a new one.
  C coeff{};
};

/// P x P buffers of routed terms indexed [source][destination], stored flat. During a scan the
/// worker of partition s writes only row s; during an exchange the worker of partition a reads
/// only column a. Buffers are cleared with their capacity kept, never freed during a run.
template <class C, std::size_t W>
class Outboxes {
 public:
  /// Huge pages from the first mapped block on, where other arrays wait for kHugeBlockBytes:
  /// there are P x P buffers, each about P times smaller than a partition's arrays, so on many
  /// threads they stay below that size and would be most of a run's 4 KiB pages, faulted in
  /// one by one and freed one by one with the store.
  using Buffer = storage::EngineVector<Routed<C, W>, storage::detail::kLargeBlockBytes>;

  /// A buffer alone on its cache line: every append writes the buffer's end, and workers
  /// appending to neighbouring buffers would otherwise pass the line back and forth.
  struct alignas(64) Cell {
    Buffer buffer;
  };

  /// The n buffers one source partition writes, by destination.
  class Row {
   public:
    Row(Cell* cells, std::size_t n) noexcept : cells_(cells), n_(n) {}
    std::size_t size() const noexcept { return n_; }
    Buffer& operator[](std::size_t dest) const noexcept { return cells_[dest].buffer; }

   private:
    Cell* cells_;
    std::size_t n_;
  };

  Outboxes() = default;

  /// n x n empty buffers; an allocation failure is std::bad_alloc, never an abort.
  explicit Outboxes(std::size_t n) : n_(n) {
    if (n != 0 && n > std::numeric_limits<std::size_t>::max() / n / sizeof(Cell)) throw std::bad_alloc();
    cells_.resize(n * n);
  }

  std::size_t size() const noexcept { return n_; }

  Buffer& at(std::size_t source, std::size_t dest) {
    TARVEX_CHECK(source < n_ && dest < n_, "outbox index out of range");
    return cells_[source * n_ + dest].buffer;
  }
  const Buffer& at(std::size_t source, std::size_t dest) const {
    TARVEX_CHECK(source < n_ && dest < n_, "outbox index out of range");
    return cells_[source * n_ + dest].buffer;
  }

  /// The n buffers that source partition s writes.
  Row row(std::size_t source) {
    TARVEX_CHECK(source < n_, "outbox index out of range");
    return {cells_.data() + source * n_, n_};
  }

  /// Empties row s, keeping every buffer's capacity (and releasing any shared coefficients).
  void clear_row(std::size_t source) {
    const Row r = row(source);
    for (std::size_t d = 0; d < n_; ++d) empty(r[d]);
  }

  /// Empties one buffer, keeping its capacity. Shared coefficients are let go in clear()'s order
  /// a piece at a time, with a safe point between pieces: after a large gate they hold the last
  /// handles of millions of expression nodes.
  static void empty(Buffer& b) {
    if constexpr (!std::is_trivially_destructible_v<C>) {
      // One handle can free a graph of thousands of nodes.
      constexpr std::size_t kPiece = 16;
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 0 && i % kPiece == 0) runtime::checkpoint();
        b[i].coeff = C{};
      }
    }
    b.clear();
  }

  /// Frees every buffer of row s (capacity 0).
  void release_row(std::size_t source) noexcept {
    if (source >= n_) return;
    Cell* r = cells_.data() + source * n_;
    for (std::size_t d = 0; d < n_; ++d) Buffer().swap(r[d].buffer);
  }

  /// True when some buffer holds a term; rows in ascending order, then destinations.
  bool any() const noexcept {
    for (const Cell& c : cells_)
      if (!c.buffer.empty()) return true;
    return false;
  }

  /// Terms held in all buffers.
  std::uint64_t terms() const noexcept {
    std::uint64_t k = 0;
    for (const Cell& c : cells_) k += c.buffer.size();
    return k;
  }

 private:
  /// The partition count P.
  std::size_t n_ = 0;
  /// P x P cells; buffer (source s, destination d) is cell s·P + d.
  std::vector<Cell> cells_;
};

}  // namespace tarvex::engine
