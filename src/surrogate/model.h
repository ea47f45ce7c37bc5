#pragma once
/// A compiled surrogate model: the observable's expectation value against the build's initial
/// state as a closed-form function of the circuit's parameters. Evaluation is one pass over the
/// tape and one sum over the terms, with no symbolic work. Immutable after construction.

#include <atomic>
#include <mutex>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "surrogate/program.h"
#include "surrogate/scratch.h"
#include "surrogate/tape.h"

namespace tarvex::surrogate {

class SurrogateModel {
 public:
  /// The empty model (no terms, empty tape, no parameters).
  SurrogateModel() = default;
  /// Takes a compiled tape and its terms; a tape with unknown tags or forward operands, or a
  /// term slot beyond the tape, is a broken invariant.
  SurrogateModel(std::vector<SurrogateTerm> terms, CompiledCoeff tape, std::uint64_t n_params);
  SurrogateModel(SurrogateModel&& o) noexcept;
  SurrogateModel& operator=(SurrogateModel&& o) noexcept;

  /// Whether a tape and term list can be evaluated without reading outside the tape.
  static bool well_formed(const std::vector<SurrogateTerm>& terms, const CompiledCoeff& tape) noexcept;

  const std::vector<SurrogateTerm>& terms() const noexcept { return terms_; }
  const CompiledCoeff& tape() const noexcept { return tape_; }
  std::uint64_t n_params() const noexcept { return n_params_; }
  /// The fewest parameter values an evaluation takes: n_params, or more when the tape reads a
  /// higher parameter index.
  std::uint64_t params_required() const noexcept { return required_; }

  /// The value for one assignment (params[p] = θ_p; extra values are accepted). ValueError
  /// "params has {} elements but model requires {}" when too few are given. The sum over the
  /// terms is a fixed halving tree on the calling thread's pool: reproducible bit for bit.
  double evaluate(std::span<const double> params) const;

  /// One value per set, in order, the sets evaluated in parallel and each summed in term order.
  /// Every set is checked first: ValueError "param_sets[{}] has {} elements but model requires {}"
  /// for the first short one, and nothing is evaluated. The buffers stay with the model for its
  /// next batch; the pool's threads keep nothing.
  std::vector<double> evaluate_batch(const std::vector<std::vector<double>>& param_sets) const;

  /// Monomials of the expanded model (a shared subexpression counts once per use), saturating.
  u128 n_monomials() const;

  /// Writes the model file (gzip-compressed blocks); the target is replaced only when complete.
  void save(const std::string& path) const;
  /// Reads a model file; every failure is an OSError.
  static SurrogateModel load(const std::string& path);

 private:
  /// Σ sign × value(slot) over terms [begin, end) in order, from -0.0 (a zero-coefficient term
  /// adds +0.0), value(slot) = values[(slot + offset)·stride + lane].
  double sum_terms(std::size_t begin, std::size_t end, const std::vector<double>& values, std::size_t offset,
                   std::size_t stride, std::size_t lane) const noexcept;
  /// Every slot's value for one parameter set (into values).
  void evaluate_slots(std::span<const double> params, std::vector<double>& trig, std::vector<double>& values) const;
  /// The lane form of the tape, made on the first batch that uses it (it doubles the memory).
  std::shared_ptr<const EvalProgram> program() const;
  std::shared_ptr<const EvalProgram> take_program() noexcept;

  std::vector<SurrogateTerm> terms_;
  CompiledCoeff tape_;
  std::uint64_t n_params_ = 0;
  std::uint64_t required_ = 0;
  /// Guards program_; a plain lock, since the shared_ptr atomic's internal lock bit is
  /// invisible to the thread sanitizer and the lookup is once per batch.
  mutable std::mutex program_mutex_;
  mutable std::shared_ptr<const EvalProgram> program_;
  /// The batch evaluations' buffers, kept for the next batch and freed with the model.
  mutable ScratchShelf scratch_;
};

}  // namespace tarvex::surrogate
