#pragma once
/// The type getters and module functions of every registered name, each declared in the namespace of
/// the folder that defines it (module.cpp lists them in the order of `__all__`).
/// Each getter creates its type object on first use and caches it for the process.
///
/// The declarations are weak: a class whose code is not linked into this build is left out of
/// the module (and of `__all__`), and the rest keep their order.

#include "ext/py.h"

#define TARVEX_WEAK __attribute__((weak))

namespace tarvex::majorana {
TARVEX_WEAK PyTypeObject* majorana_monomial_type();
TARVEX_WEAK PyTypeObject* majorana_term_sum_type();
TARVEX_WEAK PyTypeObject* majorana_term_streamer_type();
TARVEX_WEAK PyTypeObject* majorana_propagator_type();
}  // namespace tarvex::majorana

namespace tarvex::pauli {
TARVEX_WEAK PyTypeObject* pauli_string_type();
TARVEX_WEAK PyTypeObject* pauli_term_sum_type();
TARVEX_WEAK PyTypeObject* pauli_term_streamer_type();
TARVEX_WEAK PyTypeObject* pauli_propagator_type();
}  // namespace tarvex::pauli

namespace tarvex::policy {
TARVEX_WEAK PyTypeObject* truncation_policy_type();
TARVEX_WEAK PyTypeObject* uniform_noise_model_type();
TARVEX_WEAK PyTypeObject* gate_noise_model_type();
TARVEX_WEAK PyTypeObject* native_noise_model_type();
TARVEX_WEAK PyTypeObject* frequency_truncator_type();
TARVEX_WEAK PyTypeObject* coefficient_truncator_type();
TARVEX_WEAK PyTypeObject* weight_truncator_type();
TARVEX_WEAK PyTypeObject* term_budget_type();
TARVEX_WEAK PyTypeObject* native_truncator_type();
TARVEX_WEAK PyTypeObject* simplify_type();
}  // namespace tarvex::policy

namespace tarvex::runtime {
TARVEX_WEAK PyTypeObject* propagation_result_type();
}  // namespace tarvex::runtime

namespace tarvex::io {
TARVEX_WEAK PyTypeObject* logger_type();
}  // namespace tarvex::io

namespace tarvex::surrogate {
TARVEX_WEAK PyTypeObject* frequency_truncation_policy_type();
TARVEX_WEAK PyTypeObject* pauli_surrogate_model_type();
TARVEX_WEAK PyTypeObject* majorana_surrogate_model_type();
TARVEX_WEAK PyTypeObject* pauli_surrogate_propagator_type();
TARVEX_WEAK PyTypeObject* majorana_surrogate_propagator_type();
}  // namespace tarvex::surrogate

namespace tarvex::hybrid {
/// The method definition of `hybrid_expectation` (positional and keyword arguments).
TARVEX_WEAK PyMethodDef* hybrid_expectation_def();
}  // namespace tarvex::hybrid
