#pragma once
/// What the generic engine needs of a coefficient type. The store, the rotation step, the sweeps
/// and the read-outs are written once against these traits; a new coefficient kind (the symbolic
/// one) adds a specialisation, not a second store.
///
/// Ownership rides on the type itself: a coefficient that holds a shared expression releases it
/// in its destructor and takes a reference when copied, so every container of the engine
/// (coefficient vectors, routed terms, pending lists) releases on every path.

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/algebra/basis.h"

namespace tarvex::engine {

template <class C>
struct CoeffTraits;

/// 32- and 64-bit floats: arithmetic in the coefficient's own precision; magnitudes, cutoff
/// comparisons and plug-in arguments in 64 bits (a float widens exactly).
template <class C>
  requires std::is_floating_point_v<C>
struct CoeffTraits<C> {
  /// The scan tests branches against the cutoffs and holds them back; noise, magnitudes and
  /// the expectation apply.
  static constexpr bool numeric = true;

  /// What a general rotation is given: its angle in radians.
  using Angle = double;
  /// Every angle is a number, so quarter turns fold and half turns scale in place.
  static std::optional<double> fixed_angle(double theta) noexcept { return theta; }
  /// A fold that changes weights is refused while the run reads weights: the stored keys'
  /// weights would differ from those of the terms they stand for.
  static constexpr bool veto_weight_changing_folds = true;
  /// sin θ and cos θ, computed together in 64 bits and rounded once to C.
  struct Rotation {
    C sin;
    C cos;
  };
  /// One general rotation's factors, computed once before the scan.
  static Rotation rotation(double theta) noexcept { return {from_f64(std::sin(theta)), from_f64(std::cos(theta))}; }

  /// One anticommuting term of a general rotation: the slot keeps cos θ·c and the branch
  /// −Im φ·(sin θ·c) is returned, all in C arithmetic.
  static C rotate(C& slot, const Rotation& r, algebra::Phase phase) noexcept {
    const C old = slot;
    slot = r.cos * old;
    return -(from_f64(phase.im) * (r.sin * old));
  }

  /// cos θ as the cosine-only rotation multiplies by it: rounded once, before the row loop.
  using Factor = C;
  static Factor factor(double f) noexcept { return from_f64(f); }
  /// One anticommuting row of the cosine-only rotation.
  static void scale_in_place(C& c, Factor f) noexcept { c = c * f; }

  /// A 64-bit value in the coefficient's precision (a float rounds once).
  static C from_f64(double v) noexcept { return static_cast<C>(v); }
  /// The coefficient as a 64-bit float (exact).
  static double to_f64(C c) noexcept { return static_cast<double>(c); }

  /// |c| as a 64-bit float; for a float the magnitude is exact either side of the widening.
  static double magnitude(C c) noexcept { return static_cast<double>(std::fabs(c)); }

  /// A routed or loaded coefficient merged into a stored one; the stored value is the left operand.
  static void merge(C& stored, const C& incoming) noexcept { stored = stored + incoming; }

  /// c times a 64-bit factor: a float run rounds the factor to 32 bits first and multiplies in 32.
  static C scale(C c, double factor) noexcept { return c * static_cast<C>(factor); }
};

}  // namespace tarvex::engine
