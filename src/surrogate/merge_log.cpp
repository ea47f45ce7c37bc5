/*
 * Turns a surrogate build's records into JSON Lines text. Each JSON object is built by string
 * concatenation. head supplies the index fields that both record kinds share, and absent optional
 * values become JSON null. Gate lines come first, then merge lines, then the single engine-phases
 * line.
 */
#include "surrogate/merge_log.h"

#include <algorithm>
#include <string>

#include "core/format.h"

namespace tarvex::surrogate {

namespace {

template <class T>
std::string opt_int(const std::optional<T>& v) {
  // An empty optional prints the literal null; a present one prints its decimal value.
  return v ? std::to_string(*v) : std::string("null");
}

/// The gate's three indexes, as both of its lines begin.
std::string head(std::uint64_t gate_idx, std::uint64_t layer_idx, const std::optional<std::uint64_t>& qiskit) {
  // The result begins with a comma, so callers append it right after the opening "event" field.
  return ",\"gate_idx\":" + std::to_string(gate_idx) + ",\"layer_idx\":" + std::to_string(layer_idx) +
         ",\"qiskit_gate_idx\":" + opt_int(qiskit);
}

}  // namespace

void write_merge_log(io::LogFile& out, std::uint64_t log_every, std::span<const BuildGateRecord> gates,
                     std::span<const MergeRecord> merges, const engine::PhaseStats& stats) {
  // A log_every of 0 is treated as 1, which keeps every record and avoids a modulo by zero.
  const std::uint64_t every = std::max<std::uint64_t>(log_every, 1);
  for (const BuildGateRecord& r : gates) {
    if (r.gate_idx % every != 0) continue;
    out.put("{\"event\":\"gate\"" + head(r.gate_idx, r.layer_idx, r.qiskit_gate_idx) +
            ",\"terms\":" + std::to_string(r.terms) + ",\"monomials\":" + format_u128(r.monomials) +
            ",\"ms_per_gate\":" + io::logfmt::exp(r.ms_per_gate, 3) + "}\n");
  }
  for (const MergeRecord& r : merges) {
    if (r.gate_idx % every != 0) continue;
    // The difference is clamped so that an after-count above the before-count gives 0 instead of
    // wrapping; e.g. before 10, after 12 gives 0.
    const std::uint64_t terms_discarded = r.terms_before > r.terms_after ? r.terms_before - r.terms_after : 0;
    const u128 monomials_discarded = r.monomials_before > r.monomials_after ? r.monomials_before - r.monomials_after : 0;
    out.put("{\"event\":\"surrogate_merge\"" + head(r.gate_idx, r.layer_idx, r.qiskit_gate_idx) + ",\"trigger\":\"" +
            r.trigger + "\",\"terms_before\":" + std::to_string(r.terms_before) +
            ",\"terms_after\":" + std::to_string(r.terms_after) + ",\"terms_discarded\":" +
            std::to_string(terms_discarded) + ",\"monomials_before\":" + format_u128(r.monomials_before) +
            ",\"monomials_after\":" + format_u128(r.monomials_after) +
            ",\"monomials_discarded\":" + format_u128(monomials_discarded) + ",\"frequency\":" + opt_int(r.frequency) +
            ",\"weight\":" + opt_int(r.weight) + ",\"coefficient\":" +
            (r.coefficient ? io::logfmt::exp(*r.coefficient, 6) : std::string("null")) +
            ",\"elapsed_ms\":" + io::logfmt::exp(r.elapsed_ms, 3) + "}\n");
  }
  // The phase summary is written once, after all sampled records, whatever log_every is.
  out.put(io::engine_phases_line(stats));
}

}  // namespace tarvex::surrogate
