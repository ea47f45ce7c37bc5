/*
 * Drives the Python bindings from an embedded interpreter. One small model is wrapped once as a
 * Pauli model and once as a Majorana model, and a script checks both. It checks evaluation from
 * lists, tuples, numpy and strided arrays, and per-row batches. It checks the exact ValueError and
 * TypeError prefixes, the read-only count properties and the signatures. It checks repr, the type
 * names, module and docs, and that the types can neither be instantiated nor subclassed. A second
 * test checks that monomial counts beyond 64 bits reach Python as exact ints.
 */
#include "surrogate/model_py.h"

#include <gtest/gtest.h>

#include "embedded_python.h"

namespace tarvex::surrogate {
namespace {


/// -2·(0.5 cos θ0 + 0.5 sin θ1) - 0.5, with a zero-coefficient term.
SurrogateModel small_model() {
  // Slot 0 is 0.5. Slot 1 is cos θ0 times slot 0 and slot 2 is sin θ1 times slot 0. Slot 3 is
  // their sum, and slot 4 is -2 times slot 3.
  CompiledCoeff tape{{CompiledOp::constant(0.5), CompiledOp::cos(0, 0), CompiledOp::sin(1, 0), CompiledOp::add(1, 2),
                      CompiledOp::scale(-2.0, 3)}};
  // The terms are +slot 4, -slot 0 (the -0.5) and the zero slot. This gives 2 + 1 + 0 = 3
  // monomials, the n_monomials the script expects.
  return SurrogateModel({{1.0, 4}, {-1.0, 0}, {1.0, kZeroSlot}}, std::move(tape), 2);
}

TEST(SurrogateModelPy, EvaluationFromPython) {
  ext::Ref ns = test::class_namespace();
  // PyDict_SetItemString takes its own reference without stealing this one; check_status turns a
  // failed insert into an error.
  ext::check_status(PyDict_SetItemString(ns.get(), "pauli", wrap_pauli_surrogate_model(small_model()).get()));
  ext::check_status(PyDict_SetItemString(ns.get(), "maj", wrap_majorana_surrogate_model(small_model()).get()));
  // Extra trailing parameters are accepted and ignored, and every input form must give results
  // equal bit for bit. Wrong lengths are ValueErrors naming the offending set, and non-numeric or
  // wrongly shaped inputs are TypeErrors prefixed with the argument name.
  test::exec(ns, R"PY(
import math, inspect
import numpy as np

def f(t0, t1):
    return -2.0 * (0.5 * math.cos(t0) + 0.5 * math.sin(t1)) - 0.5

def raises(exc, text, fn, *args):
    try:
        fn(*args)
    except exc as e:
        assert str(e).startswith(text), (str(e), text)
        return
    raise AssertionError(f"no {exc.__name__} for {args!r}")

for m in (pauli, maj):
    assert math.isclose(m.evaluate([0.3, -1.2]), f(0.3, -1.2), rel_tol=1e-15)
    assert m.evaluate((0.3, -1.2, 99.0)) == m.evaluate([0.3, -1.2])
    assert m.evaluate(np.array([0.3, -1.2])) == m.evaluate([0.3, -1.2])
    assert m.evaluate(np.array([0.3, 5.0, -1.2])[::2]) == m.evaluate([0.3, -1.2])
    assert m.evaluate(params=[np.float32(0.5), 1]) == f(float(np.float32(0.5)), 1.0)
    sets = [[0.1, 0.2], (1.0, 2.0, 3.0), np.array([-0.4, 0.9])]
    assert m.evaluate_batch(sets) == [m.evaluate(s) for s in sets]
    grid = np.random.default_rng(1).uniform(-3, 3, size=(50, 2))
    assert m.evaluate_batch(grid) == [m.evaluate(row) for row in grid]
    assert m.evaluate_batch(np.asfortranarray(grid)) == m.evaluate_batch(grid)
    assert m.evaluate_batch([]) == []
    assert m.evaluate_batch(np.zeros((0, 2))) == []

    raises(ValueError, "params has 1 elements but model requires 2", m.evaluate, [0.0])
    raises(ValueError, "params has 0 elements but model requires 2", m.evaluate, np.zeros(0))
    raises(ValueError, "param_sets[2] has 1 elements but model requires 2", m.evaluate_batch, [[0, 0], [1, 1], [0], []])
    raises(TypeError, "argument 'params': ", m.evaluate, "ab")
    raises(TypeError, "argument 'params': ", m.evaluate, {0: 1.0, 1: 2.0})
    raises(TypeError, "argument 'params': ", m.evaluate, [0.0, "x"])
    raises(TypeError, "argument 'params': ", m.evaluate, 3.0)
    raises(TypeError, "argument 'param_sets': ", m.evaluate_batch, [[0.0, 1.0], 2.0])
    raises(TypeError, "argument 'param_sets': ", m.evaluate_batch, "ab")
    raises(TypeError, "argument 'param_sets': ", m.evaluate_batch, np.zeros(4))
    raises(TypeError, "", m.evaluate)
    raises(TypeError, "", m.evaluate, [0, 0], [0, 0])

    assert (m.n_params, m.n_terms, m.n_monomials) == (2, 3, 3)
    assert str(inspect.signature(m.evaluate)) == "(params)"
    assert str(inspect.signature(m.evaluate_batch)) == "(param_sets)"
    for name in ("n_params", "n_terms", "n_monomials"):
        raises(AttributeError, "", setattr, m, name, 1)

assert repr(pauli) == "PauliSurrogateModel(n_terms=3, n_params=2)"
assert repr(maj) == "MajoranaSurrogateModel(n_terms=3, n_params=2)"
P, M = type(pauli), type(maj)
assert (P.__name__, P.__module__, M.__name__) == ("PauliSurrogateModel", "tarvex._native_core", "MajoranaSurrogateModel")
assert P.__doc__ == "Compiled surrogate model for Pauli observables."
assert M.__doc__ == "Compiled surrogate model for Majorana observables."
assert M.evaluate.__doc__ == "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`."
assert P.evaluate.__doc__ is None and P.evaluate_batch.__doc__ is None and M.evaluate_batch.__doc__ is None
assert P.n_params.__doc__ == "Number of parameter indices used by this model."
assert P.n_terms.__doc__ == "Number of compiled terms."
assert M.n_params.__doc__ is None and P.n_monomials.__doc__ is None
for cls in (P, M):
    raises(TypeError, "", cls)
    raises(TypeError, "", type, "Sub", (cls,), {})
)PY");
}

TEST(SurrogateModelPy, MonomialCountsBeyond64Bits) {
  CompiledCoeff tape{{CompiledOp::constant(1.0)}};
  // Op i + 1 adds slot i to itself, so slot i holds 2^i monomials with value 2^i; slot 100 has
  // 2^100.
  for (std::uint64_t i = 0; i < 100; ++i) tape.ops.push_back(CompiledOp::add(i, i));
  ext::Ref ns = test::class_namespace();
  ext::check_status(PyDict_SetItemString(
      ns.get(), "m", wrap_pauli_surrogate_model(SurrogateModel({{1.0, 100}, {1.0, 100}, {-1.0, 0}}, tape, 0)).get()));
  // The count arrives as an exact Python int, beyond what 64 bits can hold.
  test::exec(ns, "assert m.n_monomials == 2**101 + 1, m.n_monomials");
  test::exec(ns, "assert m.evaluate([]) == 2.0**101 - 1.0");
}

}  // namespace
}  // namespace tarvex::surrogate
