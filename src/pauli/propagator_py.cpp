/// The Python class `PauliPropagator`: the shared numerical propagator class over Pauli strings.
#include "ext/propagator_class.h"
#include "ext/registry.h"
#include "pauli/engine.h"
#include "pauli/string_py.h"
#include "pauli/termsum_py.h"

namespace tarvex::pauli {

using ext::BorrowFlag;
using ext::PropagatorClass;
using ext::PropagatorDocs;
using ext::Ref;

namespace {

// Traits that PropagatorClass reads to build the Python PauliPropagator type: the engine to run,
// the basis, and how term sums and generators cross between Python objects and C++.
struct PauliPropagatorTraits {
  using Engine = PauliEngineTraits;
  using Basis = PauliBasis;
  static constexpr const char* kName = "PauliPropagator";
  static constexpr const char* kUnitNoun = "qubits";
  static constexpr bool kLogsRefusedPropagate = true;
  // These four forward to the Pauli term-sum and string converters, so the shared propagator class
  // names no Pauli Python type itself.
  static PauliTermSum& sum_of(PyObject* obj) { return pauli_term_sum_of(obj); }
  static BorrowFlag& sum_flag(PyObject* obj) noexcept { return pauli_term_sum_flag(obj); }
  // Takes the sum by value and moves it into the new Python object.
  static Ref sum_into_python(PauliTermSum sum) { return pauli_term_sum_into_python(std::move(sum)); }
  static PauliString generator_from_python(PyObject* obj) { return pauli_string_from_python(obj); }

  // Each docstring starts with a shared signature or head macro, and the Pauli-specific argument
  // lines follow as adjacent string literals. set_noise uses the "$self ... --" form that CPython
  // reads as a text signature.
  static constexpr PropagatorDocs docs{
      .cls = TARVEX_PROPAGATOR_SIGNATURE("PauliPropagator")
             "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n\n"
             "Arguments:\n"
             "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
             "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
             "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
             "        symbolic-only FrequencyTruncator is rejected.\n" TARVEX_PROPAGATOR_POOL_ARGS,
      .propagate = TARVEX_PROPAGATE_HEAD
                   "    observable: The Pauli observable to back-propagate.\n"
                   "    circuit: A PauliCircuit whose rotations are applied in reverse.\n" TARVEX_FILENAME_ARG,
      .expectation_value = TARVEX_EXPECTATION_HEAD
                           "    observable: The Pauli observable.\n"
                           "    circuit: A PauliCircuit applied to the reference state.\n"
                           "    initial_state: Computational basis reference state as a bitstring integer.\n"
                           TARVEX_FILENAME_ARG,
      .set_noise = "set_noise($self, noise=None)\n--\n\nSet the noise model for this propagator.",
      .noise = "The noise model used during propagation, if any.",
  };
};

}  // namespace

// The type is created on the first call only; each later call returns the same pointer.
PyTypeObject* pauli_propagator_type() {
  static PyTypeObject* tp = PropagatorClass<PauliPropagatorTraits>::create_type();
  return tp;
}

}  // namespace tarvex::pauli
