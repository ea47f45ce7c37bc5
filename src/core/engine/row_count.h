#pragma once
/// What a store operation that may add rows answers: the rows it created, or the row-id ceiling.

#include <cstdint>

namespace tarvex::engine {

/// Rows created by one operation, or the row-id ceiling. Failures that end the call (broken
/// invariants) are exceptions instead, so they can take precedence over a ceiling elsewhere.
struct [[nodiscard]] RowCount {
  std::uint64_t rows = 0;
  bool ceiling = false;

  static RowCount ceiling_reached() noexcept { return {0, true}; }
  bool ok() const noexcept { return !ceiling; }
  /// Raises TermIndexCeilingReached when this is the ceiling.
  void check() const;
};

}  // namespace tarvex::engine
