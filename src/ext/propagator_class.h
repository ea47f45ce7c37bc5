#pragma once
/// The Python classes of the numerical propagators, written once for every algebra: settings,
/// the two run methods and what surrounds a run (reading the circuit, resolving the noise, the
/// progress bar, the gate log and the term file). An algebra supplies a traits struct:
///
///     struct PropagatorTraits {
///       using Engine = ...;                       // its engine traits (core/engine/entry.h)
///       using Basis = ...;                        // the stored-term basis of its term sums
///       static constexpr const char* kName;       // "PauliPropagator"
///       static constexpr const char* kUnitNoun;   // "qubits": the refusal message's register noun
///       static constexpr bool kLogsRefusedPropagate;  // a refused `propagate` rewrites the gate log
///       static storage::TermTable<Basis>& sum_of(PyObject*);    // the observable class's accessors
///       static BorrowFlag& sum_flag(PyObject*);
///       static Ref sum_into_python(storage::TermTable<Basis>);
///       static Basis::Term generator_from_python(PyObject*);  // a gate's generator, copied
///       static constexpr PropagatorDocs docs;
///     };
///
/// A run holds the propagator exclusively and the observable shared for the whole call; the
/// interpreter lock is released while the engine works, so another thread that reaches either
/// object meanwhile is refused at once instead of seeing them change.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/entry.h"
#include "core/runtime/circuit_py.h"
#include "core/io/gate_log.h"
#include "core/policy/noise_resolver_py.h"
#include "core/runtime/progress_py.h"
#include "core/runtime/results_py.h"
#include "core/runtime/run_config_py.h"
#include "core/io/term_io.h"
#include "core/policy/truncators_py.h"
#include "core/storage/term_rows.h"
#include "core/storage/term_table.h"
#include "ext/args.h"
#include "ext/helpers.h"
#include "ext/interrupt.h"
#include "ext/types.h"

namespace tarvex::ext {

/// Docstring pieces both numerical propagators share (string literals, for concatenation).
#define TARVEX_PROPAGATOR_SIGNATURE(name)                                                                \
  name "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, progress_bar=False, " \
       "progress_every=1)\n--\n\n"
#define TARVEX_PROPAGATOR_POOL_ARGS                                                  \
  "    n_threads: Number of worker threads. Defaults to the system thread count.\n" \
  "    logger: Optional Logger for verbose JSON Lines event logging.\n"              \
  "    pin_threads: Bind each worker to its own CPU.\n"                              \
  "    progress_bar: Draw a tqdm bar over the gate loop.\n"                          \
  "    progress_every: Gates between progress bar ticks. Defaults to 1."
#define TARVEX_PROPAGATE_HEAD                                                          \
  "propagate($self, observable, circuit, filename=None)\n--\n\n"                     \
  "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n\n" \
  "Arguments:\n"
#define TARVEX_EXPECTATION_HEAD                                                             \
  "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n" \
  "Compute the expectation value of *observable* in the state prepared by *circuit*.\n\n"    \
  "Arguments:\n"
#define TARVEX_FILENAME_ARG \
  "    filename: If given, save the final terms to a gzip-compressed binary file at this path."

/// The docstrings of one propagator class ("Sig\n--\n\nText" for the class and the methods).
struct PropagatorDocs {
  const char* cls;
  const char* propagate;
  const char* expectation_value;
  const char* set_noise;
  const char* noise;
};

template <class PropagatorTraits>
struct PropagatorClass {
  using Engine = typename PropagatorTraits::Engine;
  using B = typename PropagatorTraits::Basis;
  using Term = typename B::Term;
  using Sum = storage::TermTable<B>;
  using Gate = engine::Gate<Term>;
  using Layers = engine::Layers<Term>;

  struct State {
    runtime::RunConfig config;
  };

  static PyTypeObject* create_type();

 private:
  static constexpr char kSetTruncationDoc[] =
      "set_truncation($self, truncation=None)\n--\n\n"
      "Replace the truncation pipeline (accepts the same forms as the\n"
      "constructor's `truncation`).";

  static State& state(PyObject* self) noexcept { return unbox<State>(self); }
  static BorrowFlag& flag(PyObject* self) noexcept { return flag_of<State>(self); }

  /// The truncation list of a numerical propagator: the surrogate-only kinds are refused.
  static std::vector<policy::Truncator> numerical_truncators(PyObject* obj) {
    std::vector<policy::Truncator> list = policy::resolve_truncation(obj);
    for (const policy::Truncator& t : list) {
      if (std::holds_alternative<policy::FrequencyTruncator>(t) || std::holds_alternative<policy::Simplify>(t)) {
        throw ValueError(
            "FrequencyTruncator/Simplify only apply to surrogate propagation, use WeightTruncator / "
            "CoefficientTruncator / TermBudget with the numerical propagator");
      }
    }
    return list;
  }

  static std::string too_large(std::uint64_t n) {
    return "tarvex: " + std::to_string(n) + " " + PropagatorTraits::kUnitNoun + " exceeds the engine's maximum of " +
           std::to_string(Engine::kMaxRegister);
  }

  /// The circuit's gates in processing order; every generator must act inside the register.
  static Layers read_gates(PyObject* circuit, std::uint64_t register_size) {
    return runtime::read_gates<Engine>(circuit, register_size, PropagatorTraits::generator_from_python, [](PyObject* g, std::uint64_t, Term generator) {
      const double angle = extract_gate_angle(g);
      return Gate{runtime::read_qiskit_gate_idx(g), std::move(generator), angle};
    });
  }

  /// Everything one call reads of the propagator and the observable, taken with the lock held.
  /// The engine reads the observable's rows where they are stored, under the call's borrow.
  struct Request {
    policy::TruncationConfig truncation;
    std::uint64_t register_size = 0;
    std::optional<std::string> filename;
  };

  static Request prepare(State& p, Sum& obs) {
    Request r;
    r.truncation = policy::resolve_config(p.config.truncators);
    r.register_size = obs.n_units();
    return r;
  }

  static io::GateLogCutoffs log_cutoffs(const policy::TruncationConfig& t) { return io::GateLogCutoffs{t.weight, t.coefficient}; }

  /// The files a run writes, opened before its first gate so that a path that cannot be created
  /// fails before the work; each takes its target's place only once the run has succeeded.
  struct Outputs {
    std::optional<io::LogFile> log;
    std::optional<io::GzipFileWriter> terms;
  };

  /// Resolves both targets against the working folder of this moment, refuses one file named
  /// twice (the term file would replace the log) and opens both. Ctrl-C ends an open that waits
  /// for a FIFO's reader.
  static void open_outputs(const State& p, const Request& r, Outputs& out) {
    if (!p.config.logger_filename && !r.filename) return;
    interruptible([&] {
      std::optional<io::OutputTarget> log;
      std::optional<io::OutputTarget> terms;
      if (p.config.logger_filename) log.emplace(*p.config.logger_filename);
      if (r.filename) terms.emplace(*r.filename);
      if (log && terms && log->same_file(*terms)) throw ValueError("tarvex: filename and the logger's filename are one file");
      if (log) out.log.emplace(std::move(*log));
      if (terms) out.terms.emplace(std::move(*terms));
    });
  }

  /// The engine's output with the coefficient type erased for the code after the run.
  struct Finished : engine::RunSummary {
    std::optional<Sum> final_sum;
  };

  template <class C>
  static Finished finish(engine::TermRunOutput<Term, C> out, std::uint64_t register_size) {
    Finished f;
    static_cast<engine::RunSummary&>(f) = std::move(static_cast<engine::RunSummary&>(out));
    if (out.final_store) f.final_sum = Sum::from_hashed(storage::Storage(std::move(*out.final_store)), out.final_hashes);
    return f;
  }

  /// Checks the observable's terms, reads the circuit, opens the outputs, resolves the noise,
  /// opens the bar and runs the engine with the lock released; nullopt when the engine refuses
  /// the register (nothing read, opened or started).
  static std::optional<Finished> run(State& p, const Sum& obs, const Request& r, PyObject* circuit,
                                     const std::vector<std::uint64_t>* initial_state, engine::RunSwitches switches,
                                     Outputs& out) {
    if (!Engine::accepts(r.register_size)) return std::nullopt;
    // The engine's keys hold only the register: a term with bits past it would merge with another.
    storage::check_inside_register(obs);
    const Layers layers = read_gates(circuit, r.register_size);
    // After the arguments' own errors, before a noise model or the bar is asked anything.
    open_outputs(p, r, out);
    std::optional<policy::ResolvedNoise> noise =
        policy::resolve_noise(p.config.noise.get(), Engine::units(r.register_size), Engine::Algebra::basis_kind);
    std::uint64_t total = 0;
    for (const auto& layer : layers) total += layer.size();
    std::unique_ptr<runtime::Progress> bar = runtime::progress_new(p.config.progress_bar, total, p.config.progress_every);

    engine::ProgressHook hook;
    if (bar) {
      hook.every = bar->every();
      hook.tick = [&bar](std::uint64_t n, std::uint64_t terms) { bar->tick(n, terms); };
    }
    engine::RunSettings settings;
    settings.register_size = r.register_size;
    settings.truncation = &r.truncation;
    settings.pool = p.config.pool.get();
    settings.noise = noise ? &*noise : nullptr;
    settings.initial_state = initial_state;
    settings.switches = switches;
    settings.progress = bar ? &hook : nullptr;

    std::optional<Finished> done;
    then_always(
        [&] {
          // Ctrl-C ends the run at its next safe point, before any output is written.
          done = interruptible([&] {
            ReleaseGil unlocked;
            return obs.visit([&](const auto& store) {
              using C = typename std::remove_cvref_t<decltype(store.coeffs)>::value_type;
              return finish(*engine::run<Engine, C>(storage::TermRows<C>::of(store), layers, settings),
                            r.register_size);
            });
          });
        },
        [&] {
          if (bar) bar->close();
        });
    return done;
  }

  /// Writes and syncs the log and the term file before putting either in place, so a failure
  /// while writing (a full disk, Ctrl-C) leaves both targets as they were; a failure while
  /// putting the second in place takes the first back. A file written in place (a descriptor, a
  /// pipe, a file its folder will not let be replaced) cannot wait or be taken back: it is
  /// written last, once the other is in place, and a failure there takes the other back.
  /// The final terms come from list_finals() when there is a term file, called inside the same
  /// interruptible call: listing millions of terms is a long loop of its own.
  template <class ListFinals>
  static void write_outputs(Outputs& out, const State& p, const Request& r, const Finished& done,
                            ListFinals&& list_finals) {
    interruptible([&] {
      std::vector<std::pair<Term, double>> finals;
      if (out.terms) finals = list_finals();
      const auto write_log = [&] {
        io::write_gate_log(*out.log, p.config.log_every, log_cutoffs(r.truncation), done.gate_records,
                           done.phase_stats);
        out.log->finish();
      };
      const auto write_terms = [&] {
        io::write_terms(*out.terms, std::span<const std::pair<Term, double>>(finals));
        out.terms->finish();
      };
      const bool replace_log = out.log && !out.log->in_place();
      const bool replace_terms = out.terms && !out.terms->in_place();
      io::OutputGroup placed;
      if (replace_log) write_log();
      if (replace_terms) write_terms();
      if (out.log || out.terms) io::stop_if_cancelled_before_placing();
      if (replace_log) placed.place(out.log->file());
      if (replace_terms) placed.place(out.terms->file());
      // A log written in place comes after everything else.
      if (out.terms && !replace_terms) {
        write_terms();
        placed.place(out.terms->file());
      }
      if (out.log && !replace_log) {
        write_log();
        placed.place(out.log->file());
      }
      placed.keep();
    });
  }

  static engine::RunSwitches switches_for(const State& p, bool expectation, bool want_terms) {
    engine::RunSwitches s;
    s.record_term_counts = expectation;
    s.collect_final_terms = want_terms;
    s.record_gates = p.config.logger_filename.has_value();
    return s;
  }

  /// What a run method holds for its whole call: the propagator exclusively, the observable
  /// shared (converted first, so a wrong type is reported before any borrow is refused). Listed:
  /// the run lets other threads go on while it holds them.
  struct Call {
    ListedExclusiveBorrow hold;
    State& p;
    Sum& obs;
    ListedSharedBorrow obs_hold;
    Call(PyObject* self, const Param& observable)
        : hold(flag(self)),
          p(state(self)),
          obs(observable.as(PropagatorTraits::sum_of)),
          obs_hold(PropagatorTraits::sum_flag(observable)) {}
  };

  static Ref propagate(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [observable, circuit, filename] = bind<signature(PropagatorTraits::docs.propagate)>(args, nargsf, kwnames);
    Call call(self, observable);
    State& p = call.p;
    std::optional<std::string> file = filename.as_opt(to_path);
    Request r = prepare(p, call.obs);
    r.filename = std::move(file);

    Outputs out;
    std::optional<Finished> done = run(p, call.obs, r, circuit, nullptr, switches_for(p, false, true), out);
    if (!done) {
      if constexpr (PropagatorTraits::kLogsRefusedPropagate) {
        if (p.config.logger_filename) {
          // The log still records the refused run, with no gates and zero statistics.
          interruptible([&] {
            io::LogFile log(*p.config.logger_filename);
            io::write_gate_log(log, p.config.log_every, log_cutoffs(r.truncation), {}, engine::PhaseStats{});
            log.commit();
          });
        }
      }
      throw ValueError(too_large(r.register_size));
    }
    Sum result = std::move(*done->final_sum);
    write_outputs(out, p, r, *done, [&] { return result.items(); });
    return PropagatorTraits::sum_into_python(std::move(result));
  }

  static Ref expectation_value(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [observable, circuit, initial_state, filename] =
        bind<signature(PropagatorTraits::docs.expectation_value)>(args, nargsf, kwnames);
    Call call(self, observable);
    State& p = call.p;
    std::optional<std::string> file = filename.as_opt(to_path);
    std::vector<std::uint64_t> state_words;
    if (initial_state.given()) {
      const algebra::Bitset bits = pyint_to_bitset(initial_state);
      state_words.assign(bits.words().begin(), bits.words().end());
    }
    Request r = prepare(p, call.obs);
    r.filename = std::move(file);

    Outputs out;
    std::optional<Finished> done =
        run(p, call.obs, r, circuit, &state_words, switches_for(p, true, r.filename.has_value()), out);
    if (!done) throw ValueError(too_large(r.register_size));
    write_outputs(out, p, r, *done, [&] {
      std::vector<std::pair<Term, double>> finals;
      if (done->final_sum) {
        finals = done->final_sum->items();
        done->final_sum.reset();
      }
      return finals;
    });
    runtime::PropagationResult result;
    result.expectation_value = done->expectation_value;
    result.n_terms = std::move(done->n_terms);
    result.sparse_key_bytes = done->sparse_key_bytes;
    result.terms_below_cutoff = done->terms_below_cutoff;
    return runtime::propagation_result_into_python(std::move(result));
  }

  static Ref set_noise(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [noise] = bind<signature(PropagatorTraits::docs.set_noise)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    state(self).config.noise = noise.given() ? Ref::borrow(noise) : Ref();
    return none();
  }

  static Ref set_truncation(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const auto [truncation] = bind<signature(kSetTruncationDoc)>(args, nargsf, kwnames);
    ExclusiveBorrow hold(flag(self));
    state(self).config.truncators = numerical_truncators(truncation);
    return none();
  }

  static Ref get_noise(PyObject* self) {
    SharedBorrow hold(flag(self));
    const Ref& noise = state(self).config.noise;
    return noise ? noise : none();
  }

  static Ref get_truncators(PyObject* self) {
    SharedBorrow hold(flag(self));
    return policy::truncators_to_list(state(self).config.truncators);
  }

  static PyObject* propagator_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) noexcept {
    return entry([&] {
      const auto [noise, truncation, n_threads, logger, pin_threads, progress_bar, progress_every] =
          bind<signature(PropagatorTraits::docs.cls)>(args, kwargs);
      const std::optional<std::uint64_t> threads = n_threads.as_opt(to_u64);
      // Still taken (and checked to be a bool) so callers that pass it keep working; workers are
      // never bound to CPUs.
      if (pin_threads.passed()) pin_threads.as(to_bool);
      const bool bar = progress_bar.as_or(to_bool, false);
      const std::uint64_t every = progress_every.as_or(to_u64, 1);
      std::vector<policy::Truncator> truncators = numerical_truncators(truncation.or_null());
      runtime::RunConfig config = runtime::RunConfig::create(noise.or_null(), std::move(truncators), threads,
                                                             logger.or_null(), bar, every);
      return make_box(tp, State{std::move(config)});
    });
  }
};

template <class PropagatorTraits>
PyTypeObject* PropagatorClass<PropagatorTraits>::create_type() {
  constexpr int kw = METH_FASTCALL | METH_KEYWORDS;
  const PropagatorDocs& d = PropagatorTraits::docs;
  static PyMethodDef methods[] = {
      {"propagate", as_cfunction(TARVEX_FASTCALL(propagate)), kw, d.propagate},
      {"expectation_value", as_cfunction(TARVEX_FASTCALL(expectation_value)), kw, d.expectation_value},
      {"set_noise", as_cfunction(TARVEX_FASTCALL(set_noise)), kw, d.set_noise},
      {"set_truncation", as_cfunction(TARVEX_FASTCALL(set_truncation)), kw, kSetTruncationDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef getset[] = {
      {"noise", TARVEX_GETTER(get_noise), nullptr, d.noise, nullptr},
      {"truncators", TARVEX_GETTER(get_truncators), nullptr,
       "The active truncation pipeline as a list of truncator objects.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(d.cls)},
      {Py_tp_new, reinterpret_cast<void*>(&propagator_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<State>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  static const std::string name = std::string("tarvex._native_core.") + PropagatorTraits::kName;
  return make_type(name.c_str(), sizeof(Box<State>), 0, false, slots);
}

}  // namespace tarvex::ext
