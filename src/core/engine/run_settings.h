#pragma once
/// What a numerical run is given besides its terms and gates, and what it reports: the types the
/// Python classes fill in and read back, apart from the engine that runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/phase_stats.h"
#include "core/io/gate_log.h"
#include "core/policy/noise_resolver.h"
#include "core/policy/truncators.h"
#include "core/storage/term_store.h"

namespace tarvex::runtime {
class ThreadPool;
}  // namespace tarvex::runtime

namespace tarvex::engine {

/// What a run is asked to keep besides its expectation value.
struct RunSwitches {
  bool record_term_counts = false;
  bool collect_final_terms = false;
  bool record_gates = false;
};

/// The progress bar as the driver drives it: `tick(n, live_terms)` after every `every` gates and
/// once with the remainder at the end.
struct ProgressHook {
  std::uint64_t every = 1;
  std::function<void(std::uint64_t, std::uint64_t)> tick;
};

/// What one run reports besides its final terms.
struct RunSummary {
  std::vector<std::uint64_t> n_terms;
  double expectation_value = 0.0;
  std::uint64_t sparse_key_bytes = 0;
  std::uint64_t terms_below_cutoff = 0;
  std::vector<io::GateRecord> gate_records;
  PhaseStats phase_stats;
};

template <class Term, class C>
struct TermRunOutput : RunSummary {
  /// Present when asked for: the final terms (images under the run's Clifford frame, each on the
  /// observable's register, all distinct) stored in read-out order as a term sum stores a Term.
  std::optional<storage::TermStore<C>> final_store;
  /// Term::hash() of every row of final_store.
  std::vector<std::uint64_t> final_hashes;
};

/// Everything a run reads besides the terms and gates; borrowed for the call.
struct RunSettings {
  /// The observable's register: qubits or modes.
  std::uint64_t register_size = 0;
  const policy::TruncationConfig* truncation = nullptr;
  runtime::ThreadPool* pool = nullptr;
  /// Absent for a run without noise.
  const policy::ResolvedNoise* noise = nullptr;
  /// The reference basis state (bit k = unit k); absent: no expectation value.
  const std::vector<std::uint64_t>* initial_state = nullptr;
  RunSwitches switches;
  ProgressHook* progress = nullptr;
};

}  // namespace tarvex::engine
