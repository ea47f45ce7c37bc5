#pragma once
/// A read-only view of a term store's rows, for code that walks the set positions themselves
/// instead of decoding each row into a term.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/storage/term_store.h"

namespace tarvex::storage {

/// Row m owns positions[offsets[m] .. offsets[m+1]), ascending; those below `plane_width` are
/// the bits of its first plane, the others (minus `plane_width`) those of its second.
template <class C>
struct TermRows {
  std::span<const std::size_t> offsets;  // row count + 1 entries, the first 0
  std::span<const std::uint32_t> positions;
  std::uint64_t plane_width = 64;
  std::span<const C> coeffs;  // at least one per row

  std::size_t rows() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const std::uint32_t> row(std::size_t m) const noexcept {
    return positions.subspan(offsets[m], offsets[m + 1] - offsets[m]);
  }

  /// The rows of a store, valid while the store is neither changed nor moved.
  static TermRows of(const TermStore<C>& store) noexcept {
    return TermRows{store.keys.offsets(), store.keys.positions(), store.keys.plane_bits(), store.coeffs};
  }
};

}  // namespace tarvex::storage
