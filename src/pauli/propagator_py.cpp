/// The Python class `PauliPropagator`: settings, the two run methods and what surrounds a run
/// (reading the circuit, resolving the noise, the progress bar, the gate log and the term file).
///
/// A run holds the propagator exclusively and the observable shared for the whole call; the
/// interpreter lock is released while the engine works, so another thread that reaches either
/// object meanwhile is refused at once instead of seeing them change.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interface/circuit_py.h"
#include "core/interface/gate_log.h"
#include "core/interface/noise_resolver_py.h"
#include "core/interface/progress_py.h"
#include "core/interface/results_py.h"
#include "core/interface/run_config_py.h"
#include "core/interface/term_io.h"
#include "core/policy/truncators_py.h"
#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/registry.h"
#include "ext/types.h"
#include "pauli/engine.h"
#include "pauli/string_py.h"
#include "pauli/termsum.h"
#include "pauli/termsum_py.h"

namespace tarvex::py {

namespace {

using pauli::PauliString;
using pauli::PauliTermSum;
namespace eng = pauli::engine;

struct Propagator {
  RunConfig config;
};

Propagator& state(PyObject* self) noexcept { return unbox<Propagator>(self); }
BorrowFlag& flag(PyObject* self) noexcept { return flag_of<Propagator>(self); }

/// The truncation list of a numerical propagator: the surrogate-only kinds are refused.
std::vector<Truncator> numerical_truncators(PyObject* obj) {
  std::vector<Truncator> list = truncators::resolve_truncation(obj);
  for (const Truncator& t : list) {
    if (std::holds_alternative<truncators::Frequency>(t) || std::holds_alternative<truncators::Simplify>(t)) {
      throw ValueError(
          "FrequencyTruncator/Simplify only apply to surrogate propagation, use WeightTruncator / "
          "CoefficientTruncator / TermBudget with the numerical propagator");
    }
  }
  return list;
}

std::string too_large(std::uint64_t n) {
  return "tarvex: " + std::to_string(n) + " qubits exceeds the engine's maximum of " +
         std::to_string(eng::kMaxDispatchQubits);
}

/// The circuit's gates in processing order; every generator must act inside the register.
eng::Layers read_gates(PyObject* circuit, std::uint64_t n_qubits) {
  std::vector<std::vector<Ref>> objects = read_circuit_layers(circuit);
  eng::Layers layers;
  layers.reserve(objects.size());
  std::uint64_t idx = 0;
  for (const auto& layer : objects) {
    auto& out = layers.emplace_back();
    out.reserve(layer.size());
    for (const Ref& g : layer) {
      Ref gen = Ref::checked(PyObject_GetAttrString(g.get(), "generator"));
      PauliString generator = pauli_string_from_python(gen.get());
      eng::check_register(generator, idx++, n_qubits);
      const double angle = extract_gate_param(g.get());
      out.push_back(eng::Gate{read_qiskit_gate_idx(g.get()), std::move(generator), angle});
    }
  }
  return layers;
}

/// Everything one call reads of the propagator and the observable, taken with the lock held.
struct Request {
  TruncationConfig truncation;
  std::vector<std::pair<PauliString, double>> terms;
  std::uint64_t n_qubits = 0;
  pauli::Dtype dtype = pauli::Dtype::F64;
  std::optional<std::string> filename;
};

Request prepare(Propagator& p, PauliTermSum& obs, PyObject* filename) {
  Request r;
  if (filename && filename != Py_None) r.filename = arg("filename", [&] { return to_str(filename); });
  r.truncation = truncators::resolve_config(p.config.truncators);
  r.terms = obs.visit([](const auto& store) { return pauli::materialize(store).take_entries(); });
  r.n_qubits = obs.n_units();
  r.dtype = obs.dtype();
  return r;
}

GateLogCutoffs log_cutoffs(const TruncationConfig& t) { return GateLogCutoffs{t.weight, t.coefficient}; }

/// The engine's output with the coefficient type erased for the code after the run.
struct Finished {
  std::vector<std::uint64_t> n_terms;
  double expectation_value = 0.0;
  std::uint64_t sparse_key_bytes = 0;
  std::uint64_t terms_below_cutoff = 0;
  std::vector<GateRecord> gate_records;
  std::optional<pauli::Storage> final_store;
  PhaseStats phase_stats;
};

template <class C>
Finished finish(eng::RunOutput<C> out, std::uint64_t n_qubits) {
  Finished f;
  f.n_terms = std::move(out.n_terms);
  f.expectation_value = out.expectation_value;
  f.sparse_key_bytes = out.sparse_key_bytes;
  f.terms_below_cutoff = out.terms_below_cutoff;
  f.gate_records = std::move(out.gate_records);
  f.phase_stats = out.phase_stats;
  if (out.final_terms) f.final_store = pauli::Storage(pauli::term_sum_from_pairs<C>(std::move(*out.final_terms), n_qubits));
  return f;
}

/// Reads the circuit, resolves the noise, opens the bar and runs the engine with the lock
/// released; nullopt when the register is too large (nothing read or started).
std::optional<Finished> run(Propagator& p, const Request& r, PyObject* circuit,
                            const std::vector<std::uint64_t>* initial_state, eng::RunSwitches switches) {
  if (r.n_qubits > eng::kMaxDispatchQubits) return std::nullopt;
  const eng::Layers layers = read_gates(circuit, r.n_qubits);
  std::optional<ResolvedNoise> noise = resolve_noise(p.config.noise.get(), r.n_qubits, 0);
  std::uint64_t total = 0;
  for (const auto& layer : layers) total += layer.size();
  std::unique_ptr<Progress> bar = progress_new(p.config.progress_bar, total, p.config.progress_every);

  eng::ProgressHook hook;
  if (bar) {
    hook.every = bar->every();
    hook.tick = [&bar](std::uint64_t n, std::uint64_t terms) { bar->tick(n, terms); };
  }
  eng::RunSettings settings;
  settings.n_qubits = r.n_qubits;
  settings.truncation = &r.truncation;
  settings.pool = p.config.pool.get();
  settings.noise = noise ? &*noise : nullptr;
  settings.initial_state = initial_state;
  settings.switches = switches;
  settings.progress = bar ? &hook : nullptr;

  std::optional<Finished> done;
  try {
    ReleaseGil unlocked;
    if (r.dtype == pauli::Dtype::F64) {
      done = finish(*eng::run<double>(r.terms, layers, settings), r.n_qubits);
    } else {
      done = finish(*eng::run<float>(r.terms, layers, settings), r.n_qubits);
    }
  } catch (...) {
    if (bar) bar->close();
    throw;
  }
  if (bar) bar->close();
  return done;
}

eng::RunSwitches switches_for(const Propagator& p, bool expectation, bool want_terms) {
  eng::RunSwitches s;
  s.record_term_counts = expectation;
  s.collect_final_terms = want_terms;
  s.record_gates = p.config.logger_filename.has_value();
  return s;
}

Ref propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"observable", "circuit", "filename"};
  const auto a = bind("propagate", names, 2, args, nargsf, kwnames);
  ExclusiveBorrow hold(flag(self));
  Propagator& p = state(self);
  PauliTermSum& obs = arg("observable", [&]() -> PauliTermSum& { return pauli_term_sum_of(a[0]); });
  SharedBorrow obs_hold(pauli_term_sum_flag(a[0]));
  const Request r = prepare(p, obs, a[2]);

  std::optional<Finished> done = run(p, r, a[1], nullptr, switches_for(p, false, true));
  if (!done) {
    // The log still records the refused run, with no gates and zero statistics.
    write_gate_log(p.config.logger_filename, p.config.log_every, log_cutoffs(r.truncation), {}, PhaseStats{});
    throw ValueError(too_large(r.n_qubits));
  }
  PauliTermSum result = PauliTermSum::from_storage(std::move(*done->final_store));
  write_gate_log(p.config.logger_filename, p.config.log_every, log_cutoffs(r.truncation), done->gate_records,
                 done->phase_stats);
  if (r.filename) {
    term_io::save_terms_to_file(result.visit([](const auto& store) { return pauli::materialize(store); }), *r.filename);
  }
  return pauli_term_sum_into_python(std::move(result));
}

Ref expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"observable", "circuit", "initial_state", "filename"};
  const auto a = bind("expectation_value", names, 2, args, nargsf, kwnames);
  ExclusiveBorrow hold(flag(self));
  Propagator& p = state(self);
  PauliTermSum& obs = arg("observable", [&]() -> PauliTermSum& { return pauli_term_sum_of(a[0]); });
  SharedBorrow obs_hold(pauli_term_sum_flag(a[0]));
  std::optional<std::string> filename;
  if (a.given(3)) filename = arg("filename", [&] { return to_str(a[3]); });
  std::vector<std::uint64_t> state_words;
  if (a.given(2)) {
    const Bitset bits = pyint_to_bitset(a[2]);
    state_words.assign(bits.words().begin(), bits.words().end());
  }
  Request r = prepare(p, obs, nullptr);
  r.filename = std::move(filename);

  std::optional<Finished> done = run(p, r, a[1], &state_words, switches_for(p, true, r.filename.has_value()));
  if (!done) throw ValueError(too_large(r.n_qubits));
  std::optional<TermMap<PauliString, double>> finals;
  if (done->final_store) {
    finals = std::visit([](const auto& store) { return pauli::materialize(store); }, *done->final_store);
    done->final_store.reset();
  }
  write_gate_log(p.config.logger_filename, p.config.log_every, log_cutoffs(r.truncation), done->gate_records,
                 done->phase_stats);
  if (r.filename) term_io::save_terms_to_file(*finals, *r.filename);
  PropagationResult result;
  result.expectation_value = done->expectation_value;
  result.n_terms = std::move(done->n_terms);
  result.sparse_key_bytes = done->sparse_key_bytes;
  result.terms_below_cutoff = done->terms_below_cutoff;
  return propagation_result_into_python(std::move(result));
}

Ref set_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"noise"};
  const auto a = bind("set_noise", names, 0, args, nargsf, kwnames);
  ExclusiveBorrow hold(flag(self));
  state(self).config.noise = a.given(0) ? Ref::borrow(a[0]) : Ref();
  return none();
}

Ref set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static const char* const names[] = {"truncation"};
  const auto a = bind("set_truncation", names, 0, args, nargsf, kwnames);
  ExclusiveBorrow hold(flag(self));
  state(self).config.truncators = numerical_truncators(a[0]);
  return none();
}

Ref get_noise(PyObject* self) {
  SharedBorrow hold(flag(self));
  const Ref& noise = state(self).config.noise;
  return noise ? noise : none();
}

Ref get_truncators(PyObject* self) {
  SharedBorrow hold(flag(self));
  const auto& list = state(self).config.truncators;
  Ref out = Ref::checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
  for (std::size_t i = 0; i < list.size(); ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), truncator_to_object(list[i]).release());
  return out;
}

PyObject* propagator_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] {
    static const char* const names[] = {"noise",       "truncation",   "n_threads",     "logger",
                                        "pin_threads", "progress_bar", "progress_every"};
    const auto a = bind("PauliPropagator.__new__", names, 0, args, kwargs);
    std::optional<std::uint64_t> n_threads;
    if (a.given(2)) n_threads = arg("n_threads", [&] { return to_u64(a[2]); });
    // Accepted for compatibility and ignored: workers are never bound to CPUs.
    if (a[4]) arg("pin_threads", [&] { return to_bool(a[4]); });
    const bool progress_bar = a[5] ? arg("progress_bar", [&] { return to_bool(a[5]); }) : false;
    const std::uint64_t progress_every = a[6] ? arg("progress_every", [&] { return to_u64(a[6]); }) : 1;
    std::vector<Truncator> truncators = numerical_truncators(a.given(1) ? a[1] : nullptr);
    RunConfig config = RunConfig::create(a.given(0) ? a[0] : nullptr, std::move(truncators), n_threads,
                                         a.given(3) ? a[3] : nullptr, progress_bar, progress_every);
    return make_box(tp, Propagator{std::move(config)});
  });
}

#define TARVEX_METHOD(name, fn, doc) \
  {name, as_cfunction(TARVEX_FASTCALL(fn)), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef g_methods[] = {
    TARVEX_METHOD("propagate", propagate,
                  "propagate($self, observable, circuit, filename=None)\n--\n\n"
                  "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n"
                  "Arguments:\n"
                  "    observable: The Pauli observable to back-propagate.\n"
                  "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
                  "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    TARVEX_METHOD("expectation_value", expectation_value,
                  "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"
                  "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"
                  "Arguments:\n"
                  "    observable: The Pauli observable.\n"
                  "    circuit: A PauliCircuit applied to the reference state.\n"
                  "    initial_state: Computational basis reference state as a bitstring integer.\n"
                  "    filename: If given, save the final terms to a gzip-compressed binary file at this path."),
    TARVEX_METHOD("set_noise", set_noise,
                  "set_noise($self, noise=None)\n--\n\nSet the noise model for this propagator."),
    TARVEX_METHOD("set_truncation", set_truncation,
                  "set_truncation($self, truncation=None)\n--\n\n"
                  "Replace the truncation pipeline (accepts the same forms as the\n"
                  "constructor's `truncation`)."),
    {nullptr, nullptr, 0, nullptr},
};

#undef TARVEX_METHOD

PyGetSetDef g_getset[] = {
    {"noise", TARVEX_GETTER(get_noise), nullptr, "The noise model used during propagation, if any.", nullptr},
    {"truncators", TARVEX_GETTER(get_truncators), nullptr,
     "The active truncation pipeline as a list of truncator objects.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kDoc[] =
    "PauliPropagator(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, "
    "progress_bar=False, progress_every=1)\n--\n\n"
    "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n\n"
    "Arguments:\n"
    "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
    "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
    "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
    "        symbolic-only FrequencyTruncator is rejected.\n"
    "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
    "    logger: Optional Logger for verbose JSON Lines event logging.\n"
    "    pin_threads: Bind each worker to its own CPU.\n"
    "    progress_bar: Draw a tqdm bar over the gate loop.\n"
    "    progress_every: Gates between progress bar ticks. Defaults to 1.";

PyTypeObject* create_type() {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, reinterpret_cast<void*>(&propagator_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Propagator>)},
      {Py_tp_methods, g_methods},
      {Py_tp_getset, g_getset},
      {0, nullptr},
  };
  return make_type("tarvex._native_core.PauliPropagator", sizeof(Box<Propagator>), 0, false, slots);
}

}  // namespace

PyTypeObject* pauli_propagator_type() {
  static PyTypeObject* tp = create_type();
  return tp;
}

}  // namespace tarvex::py
