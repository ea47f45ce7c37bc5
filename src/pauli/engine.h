#pragma once
/// The numerical Pauli engine's entry: picks the word width for the register, converts the
/// observable and the gates into basis strings of that width and runs the generic driver on the
/// propagator's pool. Plain C++; the Python class reads the circuit and calls `run`.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/phase_stats.h"
#include "core/engine/run_driver.h"
#include "core/interface/gate_log.h"
#include "core/interface/noise_resolver.h"
#include "core/interface/pool.h"
#include "core/policy/truncators.h"
#include "pauli/string.h"

namespace tarvex::pauli::engine {

using tarvex::engine::ProgressHook;
using tarvex::engine::RunSwitches;

/// The largest register the engine runs (64 words of 32 qubits).
inline constexpr std::uint64_t kMaxDispatchQubits = 2048;

/// One rotation of the circuit: U = exp(-i·angle·generator/2).
struct Gate {
  std::optional<std::uint64_t> qiskit_gate_idx;
  PauliString generator;
  double angle = 0.0;
};

/// The circuit in processing order: its last layer first, and within a layer its last gate first.
using Layers = std::vector<std::vector<Gate>>;

/// Refuses a generator that acts on a qubit outside the register (ValueError naming the gate's
/// index in processing order and the first such qubit). A register of no qubits refuses nothing:
/// there every gate commutes with the observable.
void check_register(const PauliString& generator, std::uint64_t gate_idx, std::uint64_t n_qubits);

template <class C>
struct RunOutput {
  std::vector<std::uint64_t> n_terms;
  double expectation_value = 0.0;
  std::uint64_t sparse_key_bytes = 0;
  std::uint64_t terms_below_cutoff = 0;
  std::vector<GateRecord> gate_records;
  /// Present when asked for; images under the run's Clifford frame, each with the observable's
  /// qubit count.
  std::optional<std::vector<std::pair<PauliString, C>>> final_terms;
  PhaseStats phase_stats;
};

/// Everything a run reads besides the terms and gates; borrowed for the call.
struct RunSettings {
  std::uint64_t n_qubits = 0;
  const TruncationConfig* truncation = nullptr;
  ThreadPool* pool = nullptr;
  /// Absent for a run without noise.
  const ResolvedNoise* noise = nullptr;
  /// The reference basis state (bit q = qubit q, missing words read 0); absent: no expectation.
  const std::vector<std::uint64_t>* initial_state = nullptr;
  RunSwitches switches;
  ProgressHook* progress = nullptr;
};

/// Runs the circuit on settings.pool and waits for it; nullopt when the register exceeds
/// kMaxDispatchQubits (nothing was started). Coefficients are narrowed to C on loading.
/// Throws RuntimeError at the row-id ceiling, ValueError for a gate outside the register, and
/// whatever a Python noise callback raised.
template <class C>
std::optional<RunOutput<C>> run(std::span<const std::pair<PauliString, double>> terms, const Layers& layers,
                                const RunSettings& settings);

extern template std::optional<RunOutput<float>> run<float>(std::span<const std::pair<PauliString, double>>,
                                                           const Layers&, const RunSettings&);
extern template std::optional<RunOutput<double>> run<double>(std::span<const std::pair<PauliString, double>>,
                                                             const Layers&, const RunSettings&);

namespace detail {

/// The run at one word width; defined per width in its own translation unit.
template <class C, std::size_t W>
RunOutput<C> run_width(std::span<const std::pair<PauliString, double>> terms, const Layers& layers,
                       const RunSettings& settings);

#define TARVEX_PAULI_WIDTH(W)                                                                                   \
  extern template RunOutput<float> run_width<float, W>(std::span<const std::pair<PauliString, double>>,       \
                                                       const Layers&, const RunSettings&);                    \
  extern template RunOutput<double> run_width<double, W>(std::span<const std::pair<PauliString, double>>,     \
                                                         const Layers&, const RunSettings&);
TARVEX_PAULI_WIDTH(1)
TARVEX_PAULI_WIDTH(2)
TARVEX_PAULI_WIDTH(4)
TARVEX_PAULI_WIDTH(8)
TARVEX_PAULI_WIDTH(16)
TARVEX_PAULI_WIDTH(32)
TARVEX_PAULI_WIDTH(64)
#undef TARVEX_PAULI_WIDTH

}  // namespace detail

}  // namespace tarvex::pauli::engine
