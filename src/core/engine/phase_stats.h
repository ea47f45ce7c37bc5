#pragma once
/// One run's phase statistics: where the time went and how the scan and exchange behaved.

#include <cstdint>

namespace tarvex::engine {

struct PhaseStats {
  std::uint64_t partitions = 0;
  /// Wall seconds of the scans, of exchange round 1 (with claims) and of round 2.
  double scan_s = 0.0;
  double absorb_s = 0.0;
  double claims_s = 0.0;
  /// The same phases' busy time summed over the partitions, in seconds.
  double scan_busy_s = 0.0;
  double absorb_busy_s = 0.0;
  double claims_busy_s = 0.0;
  /// Live terms at the end.
  std::uint64_t terms = 0;
  /// The inline positions the run started with.
  std::uint64_t inline_positions = 0;
  /// Rows whose key lives in an overflow store, at the end.
  std::uint64_t overflow_rows = 0;
  /// The partitions' run totals (see Partition).
  std::uint64_t visited = 0;
  std::uint64_t emitted = 0;
  std::uint64_t declined = 0;
  std::uint64_t exchange_hits = 0;
};

}  // namespace tarvex::engine
