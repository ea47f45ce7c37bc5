#pragma once
/// The type getters of every registered class, and the registration order.
/// Each getter creates its type object on first use and caches it for the process.

#include "ext/py.h"

namespace tarvex::py {

// Entries after `native_available`, strictly in the order of `__all__`:
// MajoranaMonomial, PauliString, MajoranaTermSum, MajoranaTermStreamer, PauliTermSum,
// PauliTermStreamer, TruncationPolicy, UniformNoiseModel, GateNoiseModel, NativeNoiseModel,
// MajoranaPropagator, PauliPropagator, PropagationResult, Logger, FrequencyTruncationPolicy,
// FrequencyTruncator, CoefficientTruncator, WeightTruncator, TermBudget, NativeTruncator,
// Simplify, PauliSurrogateModel, MajoranaSurrogateModel, PauliSurrogatePropagator,
// MajoranaSurrogatePropagator, hybrid_expectation.
// Add a declaration here and a line to TARVEX_REGISTERED in its place when a class is built.

#define TARVEX_REGISTERED

}  // namespace tarvex::py
