#pragma once
/// The entry of a numerical engine, written once for every algebra: it refuses registers the
/// engine does not run, checks that every gate acts inside the register, picks the word width,
/// converts the observable and the gates into basis strings of that width and runs the driver on
/// the propagator's pool. Plain C++; the Python classes read the circuit and call `run` with the
/// observable's rows as they are stored.
///
/// An engine supplies a traits struct:
///
///     struct EngineTraits {
///       using Term = ...;                                   // PauliString, MajoranaMonomial
///       using Basis = ...;                                  // how a term sum stores a Term
///       using Algebra = ...;                                // its Basis algebra
///       static constexpr std::uint64_t kMaxRegister;        // qubits or modes
///       static bool accepts(std::uint64_t register_size);
///       static std::uint64_t units(std::uint64_t register_size);  // the driver's n_units
///       /// ValueError when the generator acts outside the register (never for an empty one).
///       static void check_register(const Term&, std::uint64_t gate_idx, std::uint64_t register_size);
///       template <std::size_t W> static BasisString<W> key(const Term&);
///       /// key() of the term a stored row holds, from the row's positions.
///       template <std::size_t W>
///       static BasisString<W> key_of_row(std::span<const std::uint32_t> positions, std::uint64_t plane_width);
///       /// Writes the planes a term sum stores for the term of a key (zero past the term) and
///       /// returns that term's hash, Term::hash().
///       template <std::size_t W>
///       static std::uint64_t planes(const BasisString<W>&, std::uint64_t register_size,
///                                   std::span<std::uint64_t> p0, std::span<std::uint64_t> p1);
///     };

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/algebra/strings.h"
#include "core/engine/gate.h"
#include "core/engine/run_settings.h"
#include "core/errors.h"
#include "core/storage/term_rows.h"
#include "core/storage/term_table.h"

namespace tarvex::engine {

/// "tarvex: gate {i} acts on {noun} {unit} outside the observable's {n} {noun}s".
[[noreturn]] inline void throw_outside_register(std::uint64_t gate_idx, const char* noun, std::uint64_t unit,
                                                std::uint64_t n) {
  throw ValueError("tarvex: gate " + std::to_string(gate_idx) + " acts on " + noun + " " + std::to_string(unit) +
                   " outside the observable's " + std::to_string(n) + " " + noun + "s");
}

/// Refuses a generator that sets a unit at or beyond a register of n units, the lowest such unit
/// named. Every set bit acts, also those at or beyond the generator's own unit count. A register
/// of no units refuses nothing: there every gate commutes with the observable.
template <class Term>
void check_generator_inside(const Term& generator, std::uint64_t gate_idx, std::uint64_t n) {
  if (n == 0) return;
  if (const std::optional<std::uint64_t> unit = generator.first_unit_from(n))
    throw_outside_register(gate_idx, Term::kUnitNoun, *unit, n);
}

/// The run at one word width; defined in entry_impl.h and compiled per width and engine.
template <class EngineTraits, class C, std::size_t W>
TermRunOutput<typename EngineTraits::Term, C> run_width(const storage::TermRows<C>& terms,
                                                const Layers<typename EngineTraits::Term>& layers,
                                                const RunSettings& settings);

/// Runs the circuit on settings.pool and waits for it; nullopt when the engine refuses the
/// register (nothing was started). The rows must lie inside the register. Throws
/// RuntimeError at the row-id ceiling, ValueError for a gate outside the register, and whatever
/// a Python noise callback raised.
template <class EngineTraits, class C>
std::optional<TermRunOutput<typename EngineTraits::Term, C>> run(const storage::TermRows<C>& terms,
                                                         const Layers<typename EngineTraits::Term>& layers,
                                                         const RunSettings& settings) {
  const std::uint64_t n = settings.register_size;
  if (!EngineTraits::accepts(n)) return std::nullopt;
  std::uint64_t idx = 0;
  for (const auto& layer : layers)
    for (const auto& g : layer) EngineTraits::check_register(g.generator, idx++, n);
  return algebra::dispatch_width(algebra::width_for_units(EngineTraits::units(n)), [&]<std::size_t W>() {
    return run_width<EngineTraits, C, W>(terms, layers, settings);
  });
}

/// run for terms given as objects (tests, tools): they are stored first, as a term sum on the
/// register stores them (equal terms summed into the row of the first).
template <class EngineTraits, class C>
std::optional<TermRunOutput<typename EngineTraits::Term, C>> run_terms(
    std::span<const std::pair<typename EngineTraits::Term, double>> terms, const Layers<typename EngineTraits::Term>& layers,
    const RunSettings& settings) {
  std::vector<std::pair<typename EngineTraits::Term, C>> pairs;
  pairs.reserve(terms.size());
  for (const auto& [t, c] : terms) pairs.emplace_back(t, static_cast<C>(c));
  const storage::TermStore<C> store =
      storage::term_sum_from_pairs<typename EngineTraits::Basis, C>(std::move(pairs), settings.register_size);
  return run<EngineTraits, C>(storage::TermRows<C>::of(store), layers, settings);
}

}  // namespace tarvex::engine
