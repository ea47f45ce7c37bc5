#include "core/policy/noise_resolver_py.h"

#include "core/policy/native_noise_py.h"
#include "core/policy/noise_py.h"
#include "ext/registry.h"
#include "ext/types.h"

namespace tarvex::policy {

using ext::AcquireGil;
using ext::CapturedError;
using ext::ErrorAlreadySet;
using ext::Ref;
using ext::from_u64;
using ext::is_instance;
using ext::to_f64;

namespace {

constexpr const char* kExiting =
    "tarvex: the interpreter is exiting: a Python noise model's damping_factor_term cannot be called from "
    "the run's worker threads now";

/// A Python object whose `damping_factor_term` is called per term from the run's thread.
class PyTermNoiseCallback final : public TermNoiseCallback {
 public:
  explicit PyTermNoiseCallback(Ref obj) noexcept : obj_(std::move(obj)) {}
  ~PyTermNoiseCallback() override {
    // The run may drop its noise on a thread that does not hold the lock; an exiting
    // interpreter refuses it, and the object is left.
    AcquireGil lock;
    PyObject* obj = obj_.release();
    if (lock.held()) Py_XDECREF(obj);
  }

  void run_locked(const std::function<void()>& pass) const override {
    AcquireGil lock;
    // Refused only once the interpreter exits: the run's workers may no longer run Python code.
    if (!lock.held()) throw RuntimeError(kExiting);
    pass();
  }

  double factor(const TermView& view) const override {
    try {
      Ref words = Ref::checked(PyList_New(static_cast<Py_ssize_t>(view.n_words)));
      for (std::size_t i = 0; i < view.n_words; ++i)
        PyList_SET_ITEM(words.get(), static_cast<Py_ssize_t>(i), from_u64(view.words[i]).release());
      Ref name = Ref::checked(PyUnicode_FromString("damping_factor_term"));
      Ref kind = from_u64(view.basis_kind);
      Ref n_units = from_u64(view.n_units);
      Ref weight = from_u64(view.weight);
      return ext::call_python(
          [&] {
            return PyObject_CallMethodObjArgs(obj_.get(), name.get(), kind.get(), words.get(), n_units.get(),
                                              weight.get(), nullptr);
          },
          to_f64);
    } catch (const ErrorAlreadySet&) {
      // Carried off this thread and raised again by the caller of the run.
      throw CapturedError::fetch();
    }
  }

 private:
  Ref obj_;
};

template <class F>
NoiseWeightTable weight_table(std::uint64_t n_units, F&& factor) {
  NoiseWeightTable t;
  for (std::uint64_t w = 0;; ++w) {
    t.factors.push_back(factor(w));
    if (w == n_units) break;
  }
  return t;
}

}  // namespace

std::optional<ResolvedNoise> resolve_noise(PyObject* noise, std::uint64_t n_units, std::uint32_t basis_kind) {
  if (noise == nullptr || noise == Py_None) return std::nullopt;

  if (is_instance(noise, uniform_noise_model_type())) {
    const double d = uniform_noise_of(noise).damping;
    return weight_table(n_units, [&](std::uint64_t w) { return uniform_damping_factor(d, w); });
  }

  if (is_instance(noise, native_noise_model_type())) {
    const std::shared_ptr<const NativeNoiseModel>& model = native_noise_model_of(noise);
    const std::uint32_t bits = model->handle.depends();
    if (bits & kDependsKeyWords) return NoiseKeyKernel{noise_kernel_of(model)};
    if (bits & kDependsLayer) return NoiseLayerKernel{noise_kernel_of(model)};
    const NativeNoiseHandle& h = model->handle;
    return weight_table(n_units, [&](std::uint64_t w) {
      return h.factor_fn(h.state, basis_kind, nullptr, 0, static_cast<std::uint32_t>(n_units),
                         static_cast<std::uint32_t>(w), 0, 0);
    });
  }

  if (Ref attr = Ref::steal(PyObject_GetAttrString(noise, "damping_factor_term"))) {
    // A call from a finalizer: refused before any work rather than at the first noisy layer.
    if (ext::exit_gate::gate.load() == ext::exit_gate::kClosed) throw RuntimeError(kExiting);
    return NoisePerTermCallback{std::make_shared<const PyTermNoiseCallback>(Ref::borrow(noise))};
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
  PyErr_Clear();

  Ref name = Ref::checked(PyUnicode_FromString("damping_factor"));
  Ref zero = from_u64(0);
  return weight_table(n_units, [&](std::uint64_t w) {
    ext::exit_gate::between_callbacks();
    Ref weight = from_u64(w);
    return ext::call_python(
        [&] { return PyObject_CallMethodObjArgs(noise, name.get(), weight.get(), zero.get(), nullptr); }, to_f64);
  });
}

}  // namespace tarvex::policy
