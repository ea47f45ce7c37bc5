#pragma once
/// The numerical Majorana engine: the shared engine entry over Majorana monomials. The driver
/// counts sites (two modes each), so weights, noise, plug-ins and the width follow the site
/// count; registers hold an even number of modes, at most 4096.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/engine/entry.h"
#include "core/invariant.h"
#include "majorana/algebra.h"
#include "majorana/monomial.h"

namespace tarvex::majorana {

using tarvex::engine::ProgressHook;
using tarvex::engine::RunSettings;
using tarvex::engine::RunSwitches;

/// The largest register the engine runs, in sites (64 words of 32 sites).
inline constexpr std::uint64_t kMaxDispatchSites = 2048;

/// Refuses a generator with a mode at or above n_modes (ValueError naming the gate's index in
/// processing order and the first such mode). A register of no modes refuses nothing.
void check_register(const MajoranaMonomial& generator, std::uint64_t gate_idx, std::uint64_t n_modes);

struct MajoranaEngineTraits {
  using Term = MajoranaMonomial;
  using Basis = MajoranaBasis;
  using Algebra = MajoranaAlgebra;
  static constexpr std::uint64_t kMaxRegister = 2 * kMaxDispatchSites;
  static bool accepts(std::uint64_t n_modes) noexcept { return n_modes % 2 == 0 && n_modes <= kMaxRegister; }
  static std::uint64_t units(std::uint64_t n_modes) noexcept { return n_modes / 2; }
  static void check_register(const MajoranaMonomial& g, std::uint64_t gate_idx, std::uint64_t n_modes) {
    majorana::check_register(g, gate_idx, n_modes);
  }
  template <std::size_t W>
  static algebra::BasisString<W> key(const MajoranaMonomial& m) {
    return to_basis_string<W>(m);
  }
  /// The mode plane's positions are the key's bits; the second plane is no part of it.
  template <std::size_t W>
  static algebra::BasisString<W> key_of_row(std::span<const std::uint32_t> positions, std::uint64_t plane_width) {
    algebra::BasisString<W> out;
    for (const std::uint32_t p : positions) {
      if (p >= plane_width) break;
      TARVEX_CHECK(p < 64 * W, "stored position outside the engine's key");
      out.words[p / 64] |= std::uint64_t{1} << (p % 64);
    }
    return out;
  }
  /// The parity plane derives from the modes: the monomial is built to give it.
  template <std::size_t W>
  static std::uint64_t planes(const algebra::BasisString<W>& key, std::uint64_t n_modes, std::span<std::uint64_t> modes,
                              std::span<std::uint64_t> p) {
    MajoranaMonomial m = from_basis_string<W>(key, n_modes);
    const std::uint64_t hash = m.hash();
    MajoranaBasis::fit_to_register(m, n_modes);
    const auto copy = [](std::span<const std::uint64_t> from, std::span<std::uint64_t> to) {
      TARVEX_CHECK(from.size() <= to.size(), "monomial plane wider than the store's");
      std::fill(std::copy(from.begin(), from.end(), to.begin()), to.end(), 0);
    };
    copy(m.modes.words(), modes);
    copy(m.p.words(), p);
    return hash;
  }
};

using Gate = tarvex::engine::Gate<MajoranaMonomial>;
using Layers = tarvex::engine::Layers<MajoranaMonomial>;
/// RunSettings::register_size is the observable's mode count.
template <class C>
std::optional<engine::TermRunOutput<MajoranaMonomial, C>> run(std::span<const std::pair<MajoranaMonomial, double>> terms, const Layers& layers,
                                const engine::RunSettings& settings) {
  return tarvex::engine::run_terms<MajoranaEngineTraits, C>(terms, layers, settings);
}

}  // namespace tarvex::majorana
