/// The Python class `MajoranaPropagator`: the shared numerical propagator class over Majorana
/// monomials. Registers are counted in modes here and in sites by the engine.
#include "ext/propagator_class.h"
#include "ext/registry.h"
#include "majorana/engine.h"
#include "majorana/monomial_py.h"
#include "majorana/termsum_py.h"

namespace tarvex::majorana {

using ext::BorrowFlag;
using ext::PropagatorClass;
using ext::PropagatorDocs;
using ext::Ref;

namespace {

// Everything PropagatorClass reads about the Majorana side: the engine and basis types, the names,
// and how sums and generators cross to and from Python.
struct MajoranaPropagatorTraits {
  using Engine = MajoranaEngineTraits;
  using Basis = MajoranaBasis;
  static constexpr const char* kName = "MajoranaPropagator";
  // Plural, unlike the singular kUnitNoun of MajoranaMonomial.
  static constexpr const char* kUnitNoun = "modes";
  static constexpr bool kLogsRefusedPropagate = false;
  // sum_of and sum_flag reach the same term table and borrow flag that the Python MajoranaTermSum
  // class uses, so a propagation and a sum method act on one shared state.
  static MajoranaTermSum& sum_of(PyObject* obj) { return majorana_term_sum_of(obj); }
  static BorrowFlag& sum_flag(PyObject* obj) noexcept { return majorana_term_sum_flag(obj); }
  static Ref sum_into_python(MajoranaTermSum sum) { return majorana_term_sum_into_python(std::move(sum)); }
  // Generators are taken as owned copies; an object that is not a MajoranaMonomial raises
  // TypeError.
  static MajoranaMonomial generator_from_python(PyObject* obj) {
    return majorana_monomial_from_python(obj);
  }

  // Each docstring is a shared macro followed by Majorana-specific argument lines; set_noise
  // carries only its signature and noise is empty.
  static constexpr PropagatorDocs docs{
      .cls = TARVEX_PROPAGATOR_SIGNATURE("MajoranaPropagator")
             "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n\n"
             "Arguments:\n"
             "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
             "    truncation: A list of truncators\n"
             "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
             "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
             "        symbolic-only FrequencyTruncator is rejected.\n" TARVEX_PROPAGATOR_POOL_ARGS,
      .propagate = TARVEX_PROPAGATE_HEAD
                   "    observable: The Majorana observable to back-propagate.\n"
                   "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n" TARVEX_FILENAME_ARG,
      .expectation_value = TARVEX_EXPECTATION_HEAD
                           "    observable: The Majorana observable.\n"
                           "    circuit: A MajoranaCircuit applied to the reference state.\n"
                           "    initial_state: Fock state as a bitstring integer.\n" TARVEX_FILENAME_ARG,
      .set_noise = "set_noise($self, noise=None)\n--\n\n",
      .noise = "",
  };
};

}  // namespace

PyTypeObject* majorana_propagator_type() {
  // Created once on the first call and reused afterwards.
  static PyTypeObject* tp = PropagatorClass<MajoranaPropagatorTraits>::create_type();
  return tp;
}

}  // namespace tarvex::majorana
