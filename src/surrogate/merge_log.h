#pragma once
/// The per-gate records of a surrogate build and the JSON Lines log written from them.

#include <cstdint>
#include <optional>
#include <span>

#include "core/engine/phase_stats.h"
#include "core/io/gate_log.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// Size and time of one gate, after its flush.
struct BuildGateRecord {
  std::optional<std::uint64_t> qiskit_gate_idx;
  std::uint64_t gate_idx = 0;
  std::uint64_t layer_idx = 0;
  std::uint64_t terms = 0;
  u128 monomials = 0;
  /// The rotation's time, without the flush.
  double ms_per_gate = 0.0;
};

/// What one gate's flush did, with the run's truncation settings as configured.
struct MergeRecord {
  std::optional<std::uint64_t> qiskit_gate_idx;
  std::uint64_t gate_idx = 0;
  std::uint64_t layer_idx = 0;
  const char* trigger = "emit";
  std::uint64_t terms_before = 0;
  std::uint64_t terms_after = 0;
  /// The total when the gate began (not recounted after the rotation).
  u128 monomials_before = 0;
  u128 monomials_after = 0;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> weight;
  std::optional<double> coefficient;
  double elapsed_ms = 0.0;
};

/// Writes the build's lines to `out` (the caller commits it): a "gate" line for every gate
/// record, then a "surrogate_merge" line for every merge record, each only when its gate_idx is a
/// multiple of max(log_every, 1), then one "engine_phases" line.
void write_merge_log(io::LogFile& out, std::uint64_t log_every, std::span<const BuildGateRecord> gates,
                     std::span<const MergeRecord> merges, const engine::PhaseStats& stats);

}  // namespace tarvex::surrogate
