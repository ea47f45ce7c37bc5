/// The `PauliTermSum` methods scale, merge, norm_squared, truncate and apply_damping.
/// Each holds the sum exclusively (norm_squared shared) for the whole call, so a policy or
/// noise callback that touches the same sum is refused.

#include <vector>

#include "core/policy/noise_py.h"
#include "core/policy/truncators_py.h"
#include "ext/args.h"
#include "ext/registry.h"
#include "pauli/termsum_ops.h"
#include "pauli/termsum_py.h"

namespace tarvex::py {

namespace {

using pauli::PauliTermSum;

// Binds the one argument "factor" by position or keyword, holds the sum exclusively, converts the
// factor through arg so a conversion error names "factor", and then multiplies every coefficient
// in place.
Ref scale(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"factor"};
  const auto a = bind("scale", names, 1, args, nargsf, kwnames);
  ExclusiveBorrow hold(pauli_term_sum_flag(self));
  const double factor = arg("factor", [&] { return to_f64(a[0]); });
  pauli::scale(pauli_term_sum_of(self), factor);
  return none();
}

Ref merge(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"other"};
  const auto a = bind("merge", names, 1, args, nargsf, kwnames);
  // Self is held exclusively before other is looked at. If other is this same sum, the shared
  // borrow two lines below meets that exclusive hold and is refused, so a sum is never merged into
  // itself while it is being changed.
  ExclusiveBorrow hold(pauli_term_sum_flag(self));
  // pauli_term_sum_of raises TypeError for an object that is not a PauliTermSum. The reference it
  // returns is not read until the shared hold on the next line is in place.
  const PauliTermSum& other = arg("other", [&]() -> PauliTermSum& { return pauli_term_sum_of(a[0]); });
  SharedBorrow hold_other(pauli_term_sum_flag(a[0]));
  pauli::merge(pauli_term_sum_of(self), other);
  return none();
}

Ref norm_squared(PyObject* self) {
  // Only a shared hold is taken because the sum is just read, so other shared readers of the same
  // sum are not refused.
  SharedBorrow hold(pauli_term_sum_flag(self));
  return from_f64(pauli::norm_squared(pauli_term_sum_of(self)));
}

Ref truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"policy"};
  const auto a = bind("truncate", names, 1, args, nargsf, kwnames);
  ExclusiveBorrow hold(pauli_term_sum_flag(self));
  PauliTermSum& sum = pauli_term_sum_of(self);
  PyObject* policy = a[0];
  // An instance of the built-in truncation policy type takes the native path with its own
  // settings. Any other object must answer should_truncate(weight, magnitude) for each row.
  if (is_instance(policy, truncation_policy_type())) {
    pauli::truncate(sum, truncation_policy_settings(policy));
    return none();
  }
  // The method name is made once and reused for every row's call.
  Ref method = Ref::checked(PyUnicode_FromString("should_truncate"));
  pauli::retain_rows(sum, [&](std::uint32_t weight, double magnitude) {
    Ref w = from_u64(weight);
    Ref m = from_f64(magnitude);
    Ref r = Ref::checked(PyObject_CallMethodObjArgs(policy, method.get(), w.get(), m.get(), nullptr));
    // retain_rows keeps a row when the callback returns true, so the policy's answer is inverted.
    // For example, should_truncate(3, 0.01) returning True drops that row.
    return !to_bool(r.get());  // True removes the row
  });
  return none();
}

Ref apply_damping(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"noise", "active_modes"};
  const auto a = bind("apply_damping", names, 2, args, nargsf, kwnames);
  ExclusiveBorrow hold(pauli_term_sum_flag(self));
  // active_modes is converted before either path runs, so a bad value fails before the sum is
  // touched.
  const std::uint32_t active_modes = arg("active_modes", [&] { return to_u32(a[1]); });
  PauliTermSum& sum = pauli_term_sum_of(self);
  PyObject* noise = a[0];
  if (is_instance(noise, uniform_noise_model_type())) {
    pauli::damp_uniform(sum, uniform_noise_of(noise).damping);
    return none();
  }
  // Every factor is asked for first, so an error leaves the sum exactly as it was.
  std::vector<double> factors;
  factors.reserve(sum.rows());
  Ref method = Ref::checked(PyUnicode_FromString("damping_factor"));
  Ref modes = from_u64(active_modes);
  // visit hands over the sum's typed storage. Rows are visited in order, so factors[r] belongs to
  // row r when damp_rows applies them.
  sum.visit([&](const auto& s) {
    for (std::size_t r = 0; r < s.rows(); ++r) {
      Ref w = from_u64(pauli::row_weight(s.keys, r));
      // Each row's weight and the shared active_modes object go to noise.damping_factor. A raised
      // error leaves the loop through Ref::checked, before damp_rows runs.
      Ref f = Ref::checked(PyObject_CallMethodObjArgs(noise, method.get(), w.get(), modes.get(), nullptr));
      factors.push_back(to_f64(f.get()));
    }
  });
  pauli::damp_rows(sum, factors);
  return none();
}

// Each docstring starts with "name(signature)\n--\n\n", the form CPython reads as the method's
// text signature.
const PauliTermSumMethod kScale{{"scale", as_cfunction(TARVEX_FASTCALL(scale)), METH_FASTCALL | METH_KEYWORDS,
                                 "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place."}};
const PauliTermSumMethod kMerge{{"merge", as_cfunction(TARVEX_FASTCALL(merge)), METH_FASTCALL | METH_KEYWORDS,
                                 "merge($self, other)\n--\n\n"
                                 "Add all terms from *other* into this sum. Both sums must share the same dtype."}};
// norm_squared takes no arguments, so it is registered with METH_NOARGS instead of the fastcall
// form.
const PauliTermSumMethod kNormSquared{{"norm_squared", TARVEX_NOARGS(norm_squared), METH_NOARGS,
                                       "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms."}};
const PauliTermSumMethod kTruncate{
    {"truncate", as_cfunction(TARVEX_FASTCALL(truncate)), METH_FASTCALL | METH_KEYWORDS, "truncate($self, policy)\n--\n\n"}};
const PauliTermSumMethod kApplyDamping{{"apply_damping", as_cfunction(TARVEX_FASTCALL(apply_damping)),
                                        METH_FASTCALL | METH_KEYWORDS,
                                        "apply_damping($self, noise, active_modes)\n--\n\n"
                                        "Apply noise damping to every coefficient."}};

}  // namespace

}  // namespace tarvex::py
