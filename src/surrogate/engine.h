#pragma once
/// The symbolic build behind both surrogate propagators: the observable is back-propagated gate
/// by gate over a partitioned store of symbolic coefficients, flushed after every gate
/// (simplification, frequency and magnitude pruning, removal of zero and over-weight terms), and
/// the surviving terms are compiled against the initial state into one evaluation tape.
///
/// Plain C++: Python is reached only through the progress bar, which takes the interpreter lock
/// for its refreshes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/engine/gate.h"
#include "core/engine/phase_stats.h"
#include "core/runtime/pool.h"
#include "core/runtime/progress.h"
#include "core/policy/truncators.h"
#include "majorana/engine.h"
#include "pauli/engine.h"
#include "surrogate/merge_log.h"
#include "surrogate/model.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// One rotation of the circuit, U = exp(-i·θ·generator/2), θ a parameter or a fixed angle.
template <class Term>
using Gate = engine::Gate<Term, GateParam>;
template <class Term>
using Layers = engine::Layers<Term, GateParam>;

/// Everything a build reads besides the terms and gates; borrowed for the call.
struct BuildSettings {
  /// Qubits, or Majorana sites (pairs of modes).
  std::uint64_t n_units = 0;
  /// Words per key: one of 1, 2, 4, ..., 64, enough for every unit any term or generator sets.
  std::size_t width = 1;
  const policy::TruncationConfig* truncation = nullptr;
  /// The reference basis state (bit k = unit k; missing words read 0).
  std::span<const std::uint64_t> initial_state;
  std::uint64_t n_params = 0;
  /// The register holds no unit: generators are read as the identity (they commute with every term).
  bool identity_generators = false;
  runtime::ThreadPool* pool = nullptr;
  runtime::Progress* progress = nullptr;
};

struct BuildOutput {
  SurrogateModel model;
  std::vector<BuildGateRecord> gates;
  std::vector<MergeRecord> merges;
  engine::PhaseStats phase_stats;
};

/// Runs the build as one job on settings.pool, with one partition per worker, and waits for it.
/// EngineTraits are a numerical engine's traits (core/engine/entry.h): its algebra, terms and keys.
/// Throws TermIndexCeilingReached (RuntimeError) when a partition runs out of row ids.
template <class EngineTraits>
BuildOutput build(std::span<const std::pair<typename EngineTraits::Term, double>> terms,
                  const Layers<typename EngineTraits::Term>& layers, const BuildSettings& settings);

using pauli::PauliEngineTraits;
using majorana::MajoranaEngineTraits;

extern template BuildOutput build<pauli::PauliEngineTraits>(std::span<const std::pair<pauli::PauliString, double>>,
                                               const Layers<pauli::PauliString>&, const BuildSettings&);
extern template BuildOutput build<majorana::MajoranaEngineTraits>(std::span<const std::pair<majorana::MajoranaMonomial, double>>,
                                                  const Layers<majorana::MajoranaMonomial>&, const BuildSettings&);

namespace detail {

/// The build at one key width; defined per width in its own translation unit.
template <class EngineTraits, std::size_t W>
BuildOutput build_width(std::span<const std::pair<typename EngineTraits::Term, double>> terms,
                        const Layers<typename EngineTraits::Term>& layers, const BuildSettings& settings);

}  // namespace detail

}  // namespace tarvex::surrogate
