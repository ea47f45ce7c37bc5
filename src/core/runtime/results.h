#pragma once
/// What `expectation_value` of a numerical propagator returns.

#include <cstdint>
#include <vector>

namespace tarvex::runtime {

struct PropagationResult {
  double expectation_value = 0.0;
  /// Live terms after each gate, in the order the gates were applied.
  std::vector<std::uint64_t> n_terms;
  /// Resident sparse key bytes of the evolved term sum at the end of the run.
  std::uint64_t sparse_key_bytes = 0;
  /// Live terms whose coefficient magnitude is below the coefficient cutoff.
  std::uint64_t terms_below_cutoff = 0;
};

}  // namespace tarvex::runtime
