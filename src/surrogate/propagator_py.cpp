/// The Python classes `PauliSurrogatePropagator` and `MajoranaSurrogatePropagator`: settings, and
/// `build`, which reads the observable and the circuit, runs the symbolic build with the
/// interpreter lock released and returns the compiled model. The two classes are one template
/// over the algebra's side.
///
/// A build holds the propagator exclusively and the observable shared for the whole call, so
/// another thread that reaches either object meanwhile is refused at once.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/circuit_py.h"
#include "core/runtime/progress_py.h"
#include "core/runtime/run_config_py.h"
#include "core/policy/truncators_py.h"
#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/interrupt.h"
#include "ext/registry.h"
#include "ext/types.h"
#include "majorana/monomial_py.h"
#include "majorana/termsum_py.h"
#include "pauli/string_py.h"
#include "pauli/termsum_py.h"
#include "surrogate/engine.h"
#include "surrogate/gate_param_py.h"
#include "surrogate/merge_log.h"
#include "surrogate/model_py.h"
#include "surrogate/truncation_py.h"

namespace tarvex::surrogate {

using ext::BorrowFlag;
using ext::Box;
using ext::ExclusiveBorrow;
using ext::ListedExclusiveBorrow;
using ext::ListedSharedBorrow;
using ext::Ref;
using ext::ReleaseGil;
using ext::SharedBorrow;
using ext::as_cfunction;
using ext::bind;
using ext::box_dealloc;
using ext::entry;
using ext::flag_of;
using ext::make_box;
using ext::make_type;
using ext::none;
using ext::pyint_to_bitset;
using ext::signature;
using ext::to_bool;
using ext::to_u64;
using ext::unbox;


namespace {


/// The Pauli side: the register is the observable's qubit count.
struct PauliSide {
  using Engine = PauliEngineTraits;
  using Basis = pauli::PauliBasis;
  using Term = pauli::PauliString;
  static constexpr const char* kName = "tarvex._native_core.PauliSurrogatePropagator";
  static constexpr const char* kDoc =
      "PauliSurrogatePropagator(truncation=None, n_threads=None, logger=None, progress_bar=False, "
      "progress_every=1)\n--\n\n"
      "Back-propagates Pauli observables symbolically, producing a compiled model\n"
      "that gives the expectation value for any assignment of the circuit's parameters.\n\n"
      "Arguments:\n"
      "    truncation: A list of truncators (FrequencyTruncator, CoefficientTruncator, WeightTruncator,\n"
      "        TermBudget, Simplify), a single such truncator, a FrequencyTruncationPolicy or a\n"
      "        TruncationPolicy (decomposed), or None.\n"
      "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
      "    logger: Optional Logger for JSON Lines event logging.\n"
      "    progress_bar: Draw a tqdm bar over the gate loop.\n"
      "    progress_every: Gates between progress bar ticks. Defaults to 1.";
  static constexpr const char* kBuildDoc =
      "build($self, observable, circuit, initial_state=None)\n--\n\n"
      "Compile the observable back-propagated through the circuit into a SurrogateModel.\n\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A SurrogatePauliCircuit.\n"
      "    initial_state: Fock state as a bitstring integer (default 0).";
  static constexpr const char* kUnitNoun = "qubits";

  static storage::TermTable<Basis>& sum_of(PyObject* o) { return pauli::pauli_term_sum_of(o); }
  static BorrowFlag& sum_flag(PyObject* o) noexcept { return pauli::pauli_term_sum_flag(o); }
  static Term generator_from_python(PyObject* o) { return pauli::pauli_string_from_python(o); }
  static Ref wrap(tarvex::surrogate::SurrogateModel m) { return wrap_pauli_surrogate_model(std::move(m)); }
};

/// The Majorana side: the register is the observable's mode count, the units its whole sites.
struct MajoranaSide {
  using Engine = MajoranaEngineTraits;
  using Basis = majorana::MajoranaBasis;
  using Term = majorana::MajoranaMonomial;
  static constexpr const char* kName = "tarvex._native_core.MajoranaSurrogatePropagator";
  static constexpr const char* kDoc =
      "MajoranaSurrogatePropagator(truncation=None, n_threads=None, logger=None, progress_bar=False, "
      "progress_every=1)\n--\n\n"
      "Back-propagates Majorana observables symbolically.";
  static constexpr const char* kBuildDoc = "build($self, observable, circuit, initial_state=None)\n--\n\n";
  static constexpr const char* kUnitNoun = "modes";

  static storage::TermTable<Basis>& sum_of(PyObject* o) { return majorana::majorana_term_sum_of(o); }
  static BorrowFlag& sum_flag(PyObject* o) noexcept { return majorana::majorana_term_sum_flag(o); }
  static Term generator_from_python(PyObject* o) { return majorana::majorana_monomial_from_python(o); }
  static Ref wrap(tarvex::surrogate::SurrogateModel m) { return wrap_majorana_surrogate_model(std::move(m)); }
};

struct Propagator {
  runtime::RunConfig config;
};

Propagator& state(PyObject* self) noexcept { return unbox<Propagator>(self); }
BorrowFlag& flag(PyObject* self) noexcept { return flag_of<Propagator>(self); }

/// The truncation list of a surrogate propagator: native plug-ins are refused.
std::vector<policy::Truncator> surrogate_truncators(PyObject* obj) {
  std::vector<policy::Truncator> list = resolve_surrogate_truncation(obj);
  for (const policy::Truncator& t : list) {
    if (std::holds_alternative<policy::NativeTruncator>(t)) {
      throw ValueError(
          "NativeTruncator only applies to numerical propagation, use it with PauliPropagator/MajoranaPropagator "
          "instead");
    }
  }
  return list;
}

constexpr const char kSetTruncationDoc[] =
    "set_truncation($self, truncation=None)\n--\n\n"
    "Replace the truncation pipeline (accepts the same forms as the\n"
    "constructor's `truncation`).";

template <class Side>
struct Methods {
  using Engine = typename Side::Engine;
  using Sum = storage::TermTable<typename Side::Basis>;
  using Term = typename Side::Term;

  static Ref build(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [observable, circuit, initial_state] = bind<signature(Side::kBuildDoc)>(args, nargsf, kwnames);
    // Listed: the build lets other threads go on while it holds them.
    ListedExclusiveBorrow hold(flag(self));
    Propagator& p = state(self);
    Sum& obs = observable.as(Side::sum_of);
    ListedSharedBorrow obs_hold(Side::sum_flag(observable));

    Ref n_params_obj = Ref::checked(PyObject_GetAttrString(circuit, "n_params"));
    const std::uint64_t n_params = to_u64(n_params_obj.get());
    std::vector<std::uint64_t> state_words;
    if (initial_state.given()) {
      const algebra::Bitset bits = pyint_to_bitset(initial_state);
      state_words.assign(bits.words().begin(), bits.words().end());
    }
    const std::uint64_t register_size = obs.n_units();
    // The numerical engines' limits and message. An odd mode count is refused too: its unpaired
    // mode belongs to no site, so the model would give a Fock value for an operator on it.
    if (!Engine::accepts(register_size)) {
      throw ValueError("tarvex: " + std::to_string(register_size) + " " + Side::kUnitNoun +
                       " exceeds the engine's maximum of " + std::to_string(Engine::kMaxRegister));
    }
    // The build's keys hold only the register: a term with bits past it would merge with another.
    storage::check_inside_register(obs);
    const std::vector<std::pair<Term, double>> observable_terms =
        obs.visit([](const auto& store) { return storage::materialize<typename Side::Basis>(store).take_entries(); });
    const surrogate::Layers<Term> layers = runtime::read_gates<Engine>(
        circuit, register_size, Side::generator_from_python, [n_params](PyObject* g, std::uint64_t idx, Term generator) {
          const tarvex::surrogate::GateParam param = extract_gate_param(g);
          // The model declares n_params parameters, so no gate may read one beyond them.
          if (param.is_symbolic() && param.index >= n_params) {
            throw ValueError("tarvex: gate " + std::to_string(idx) + " has param_index " + std::to_string(param.index) +
                             " but the circuit has n_params " + std::to_string(n_params));
          }
          return surrogate::Gate<Term>{runtime::read_qiskit_gate_idx(g), std::move(generator), param};
        });
    const policy::TruncationConfig truncation = policy::resolve_config(p.config.truncators);
    // Opened before the build, so a path that cannot be created fails before the work; it
    // takes its target's place only once the build has succeeded. Ctrl-C ends an open that
    // waits for a FIFO's reader.
    std::optional<io::LogFile> log;
    if (p.config.logger_filename) ext::interruptible([&] { log.emplace(*p.config.logger_filename); });

    std::uint64_t total = 0;
    for (const auto& layer : layers) total += layer.size();
    std::unique_ptr<runtime::Progress> bar = runtime::progress_new(p.config.progress_bar, total, p.config.progress_every);

    BuildSettings settings;
    settings.n_units = Engine::units(register_size);
    settings.width = algebra::width_for_units(settings.n_units);
    settings.truncation = &truncation;
    settings.initial_state = state_words;
    settings.n_params = n_params;
    // A register without units: every gate commutes with every term.
    settings.identity_generators = register_size == 0;
    settings.pool = p.config.pool.get();
    settings.progress = bar.get();

    std::optional<BuildOutput> out;
    ext::then_always(
        [&] {
          // Ctrl-C ends the build at its next safe point; the log is then not written.
          out = ext::interruptible([&] {
            ReleaseGil unlocked;
            return surrogate::build<Engine>(observable_terms, layers, settings);
          });
        },
        [&] {
          if (bar) bar->close();
        });
    if (log) {
      ext::interruptible([&] {
        write_merge_log(*log, p.config.log_every, out->gates, out->merges, out->phase_stats);
        log->commit();
      });
    }
    return Side::wrap(std::move(out->model));
  }

  static Ref set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [truncation] = bind<signature(kSetTruncationDoc)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    state(self).config.truncators = surrogate_truncators(truncation);
    return none();
  }

  static Ref get_truncators(PyObject* self) {
    SharedBorrow hold(flag(self));
    return policy::truncators_to_list(state(self).config.truncators);
  }

  static PyObject* create(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return entry([&] {
      const auto [truncation, n_threads, logger, progress_bar, progress_every] =
          bind<signature(Side::kDoc)>(args, kwargs);
      const std::optional<std::uint64_t> threads = n_threads.as_opt(to_u64);
      const bool bar = progress_bar.as_or(to_bool, false);
      const std::uint64_t every = progress_every.as_or(to_u64, 1);
      std::vector<policy::Truncator> truncators = surrogate_truncators(truncation.or_null());
      runtime::RunConfig config =
          runtime::RunConfig::create(nullptr, std::move(truncators), threads, logger.or_null(), bar, every);
      return make_box(tp, Propagator{std::move(config)});
    });
  }
};

#define TARVEX_METHOD(name, fn, doc) {name, as_cfunction(TARVEX_FASTCALL(fn)), METH_FASTCALL | METH_KEYWORDS, doc}


PyMethodDef g_pauli_methods[] = {
    TARVEX_METHOD("build", Methods<PauliSide>::build, PauliSide::kBuildDoc),
    TARVEX_METHOD("set_truncation", Methods<PauliSide>::set_truncation, kSetTruncationDoc),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_majorana_methods[] = {
    TARVEX_METHOD("build", Methods<MajoranaSide>::build, MajoranaSide::kBuildDoc),
    TARVEX_METHOD("set_truncation", Methods<MajoranaSide>::set_truncation, kSetTruncationDoc),
    {nullptr, nullptr, 0, nullptr},
};

#undef TARVEX_METHOD

constexpr const char kTruncatorsDoc[] = "The active truncation pipeline as a list of truncator objects.";

PyGetSetDef g_pauli_getset[] = {
    {"truncators", TARVEX_GETTER(Methods<PauliSide>::get_truncators), nullptr, kTruncatorsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef g_majorana_getset[] = {
    {"truncators", TARVEX_GETTER(Methods<MajoranaSide>::get_truncators), nullptr, kTruncatorsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class Side>
PyTypeObject* create_type(const char* doc, PyMethodDef* methods, PyGetSetDef* getset) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, reinterpret_cast<void*>(&Methods<Side>::create)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Propagator>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  return make_type(Side::kName, sizeof(Box<Propagator>), 0, false, slots);
}

}  // namespace

PyTypeObject* pauli_surrogate_propagator_type() {
  static PyTypeObject* tp = create_type<PauliSide>(PauliSide::kDoc,
      g_pauli_methods, g_pauli_getset);
  return tp;
}

PyTypeObject* majorana_surrogate_propagator_type() {
  static PyTypeObject* tp = create_type<MajoranaSide>(MajoranaSide::kDoc,
      g_majorana_methods, g_majorana_getset);
  return tp;
}

}  // namespace tarvex::surrogate
