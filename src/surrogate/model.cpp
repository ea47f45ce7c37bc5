/*
 * Evaluates a compiled surrogate model. Parameters become cosine/sine pairs, the tape fills one
 * value per slot, and each term adds its sign times its slot's value. Single evaluations use the
 * tape directly. Batches with enough sets share a lane-interleaved EvalProgram that handles kLanes
 * sets per pass, and otherwise fall back to per-set evaluation. The program is built lazily under
 * a mutex and handed out as a shared pointer. Batch buffers are leased from a scratch shelf that
 * stays with the model.
 */
#include "surrogate/model.h"

#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/runtime/fork_guard.h"
#include "core/runtime/pool.h"
#include "core/invariant.h"

namespace tarvex::surrogate {

namespace {

/// Terms per leaf of the evaluation's summation tree: small models sum in one piece, on the
/// calling thread, exactly as the batch evaluation does.
constexpr std::size_t kSumGrain = std::size_t{1} << 14;

/// Sets per pass over the program in a batch; the batch runs one set per pass when it has too
/// few sets to give every worker groups.
constexpr std::size_t kLanes = 4;

// Lays each parameter out as a pair: cosine at trig[2p], sine at trig[2p + 1]; e.g. two parameters
// give four entries.
void fill_trig(std::span<const double> params, std::vector<double>& trig) {
  trig.resize(2 * params.size());
  for (std::size_t p = 0; p < params.size(); ++p) ::sincos(params[p], &trig[2 * p + 1], &trig[2 * p]);
}

std::string too_few(std::size_t given, std::uint64_t required) {
  return std::to_string(given) + " elements but model requires " + std::to_string(required);
}

}  // namespace

SurrogateModel::SurrogateModel(std::vector<SurrogateTerm> terms, CompiledCoeff tape, std::uint64_t n_params)
    : terms_(std::move(terms)), tape_(std::move(tape)), n_params_(n_params) {
  // Checked before use, so every later evaluation may index the tape by term slot without bounds
  // checks.
  TARVEX_CHECK(well_formed(terms_, tape_), "surrogate model tape or term slots out of order");
  // The larger of the declared count and what the tape reads; e.g. n_params 2 with params_needed 5
  // requires 5 values.
  required_ = std::max(n_params_, tape_.params_needed());
}

// The source's program is taken under the source's own mutex; the new object's mutex is freshly
// constructed, not moved.
SurrogateModel::SurrogateModel(SurrogateModel&& o) noexcept
    : terms_(std::move(o.terms_)),
      tape_(std::move(o.tape_)),
      n_params_(o.n_params_),
      required_(o.required_),
      program_(o.take_program()),
      scratch_(std::move(o.scratch_)) {}

SurrogateModel& SurrogateModel::operator=(SurrogateModel&& o) noexcept {
  terms_ = std::move(o.terms_);
  tape_ = std::move(o.tape_);
  n_params_ = o.n_params_;
  required_ = o.required_;
  // o's program is taken under o's lock and released before our lock is taken, so the two mutexes
  // are never held together.
  if (this != &o) {
    std::shared_ptr<const EvalProgram> p = o.take_program();
    std::lock_guard<std::mutex> lock(program_mutex_);
    program_ = std::move(p);
    scratch_ = std::move(o.scratch_);
  }
  return *this;
}

std::shared_ptr<const EvalProgram> SurrogateModel::program() const {
  // The first batch builds it; batches racing here wait for that one instead of building their own.
  const runtime::NoForkSection no_fork;
  std::lock_guard<std::mutex> lock(program_mutex_);
  // Built once; later calls return the same pointer, and a batch holding it keeps the program
  // alive even if the model is moved.
  if (!program_) program_ = std::make_shared<const EvalProgram>(tape_);
  return program_;
}

std::shared_ptr<const EvalProgram> SurrogateModel::take_program() noexcept {
  std::lock_guard<std::mutex> lock(program_mutex_);
  return std::move(program_);
}

bool SurrogateModel::well_formed(const std::vector<SurrogateTerm>& terms, const CompiledCoeff& tape) noexcept {
  if (!tape.well_formed()) return false;
  for (const SurrogateTerm& t : terms)
    if (t.slot != kZeroSlot && t.slot >= tape.size()) return false;
  return true;
}

double SurrogateModel::sum_terms(std::size_t begin, std::size_t end, const std::vector<double>& values,
                                 std::size_t offset, std::size_t stride, std::size_t lane) const noexcept {
  // Starting from -0.0 leaves an empty sum, or a sum of -0.0 values, as -0.0, while any +0.0 term
  // turns it to +0.0.
  double s = -0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const SurrogateTerm& t = terms_[i];
    // A single evaluation uses offset 0, stride 1 and lane 0, i.e. values[slot]; the lane program
    // reads (slot + kFirstSlot)·kLanes + lane.
    s = s + (t.slot == kZeroSlot ? 0.0 : t.sign * values[(t.slot + offset) * stride + lane]);
  }
  return s;
}

void SurrogateModel::evaluate_slots(std::span<const double> params, std::vector<double>& trig,
                                    std::vector<double>& values) const {
  fill_trig(params, trig);
  tape_.evaluate_into(trig, values);
}

double SurrogateModel::evaluate(std::span<const double> params) const {
  if (params.size() < required_) throw ValueError("params has " + too_few(params.size(), required_));
  std::vector<double> trig, values;
  evaluate_slots(params, trig, values);
  const std::size_t n = terms_.size();
  // Larger models are cut into kSumGrain-term ranges summed in parallel and combined by addition.
  if (n <= kSumGrain) return sum_terms(0, n, values, 0, 1, 0);
  return runtime::ThreadPool::current().reduce<double>(
      n, -0.0, [&](std::size_t b, std::size_t e) { return sum_terms(b, e, values, 0, 1, 0); },
      [](double a, double b) { return a + b; }, kSumGrain);
}

std::vector<double> SurrogateModel::evaluate_batch(const std::vector<std::vector<double>>& param_sets) const {
  for (std::size_t i = 0; i < param_sets.size(); ++i)
    if (param_sets[i].size() < required_)
      throw ValueError("param_sets[" + std::to_string(i) + "] has " + too_few(param_sets[i].size(), required_));
  const std::size_t n_sets = param_sets.size();
  std::vector<double> out(n_sets);
  runtime::ThreadPool& pool = runtime::ThreadPool::current();
  // The program is built only when there are at least kLanes·threads sets; e.g. 8 threads need 32
  // sets, so a smaller batch never pays for it.
  const std::shared_ptr<const EvalProgram> prog = n_sets < kLanes * pool.threads() ? nullptr : program();
  if (!prog || !prog->usable()) {
    pool.for_each_range(n_sets, [&](std::size_t begin, std::size_t end) {
      // One lease per range: its trig and values buffers are reused for every set in that range.
      const ScratchShelf::Lease s = scratch_.take();
      for (std::size_t i = begin; i < end; ++i) {
        // A safe point before each set lets a long batch be cancelled between sets.
        runtime::checkpoint();
        evaluate_slots(param_sets[i], s->trig, s->values);
        out[i] = sum_terms(0, terms_.size(), s->values, 0, 1, 0);
      }
    });
    return out;
  }
  // Groups of kLanes sets share each pass over the program (a short last group repeats its
  // last set); every set's arithmetic is exactly that of a single evaluation.
  const std::size_t width = 1 + 2 * static_cast<std::size_t>(required_);
  pool.for_each_range((n_sets + kLanes - 1) / kLanes, [&](std::size_t begin, std::size_t end) {
    const ScratchShelf::Lease s = scratch_.take();
    for (std::size_t g = begin; g < end; ++g) {
      runtime::checkpoint();
      // Interleaved layout: entry t of lane l sits at t·kLanes + l.
      s->lanes.assign(width * kLanes, 0.0);
      for (std::size_t l = 0; l < kLanes; ++l) {
        // For the last group, indexes past the end clamp to the final set; e.g. 6 sets give group
        // 1 the sets 4, 5, 5, 5.
        const std::size_t i = std::min(g * kLanes + l, n_sets - 1);
        // Only the entries the program reads are laid out: required_ parameters.
        EvalProgram::fill_trig(std::span<const double>(param_sets[i]).first(static_cast<std::size_t>(required_)),
                               s->trig);
        for (std::size_t t = 0; t < width; ++t) s->lanes[t * kLanes + l] = s->trig[t];
      }
      prog->run<kLanes>(s->lanes.data(), s->values);
      // Only lanes that map to a real set are summed, so repeated padding lanes write nothing.
      for (std::size_t l = 0; l < kLanes && g * kLanes + l < n_sets; ++l)
        out[g * kLanes + l] = sum_terms(0, terms_.size(), s->values, EvalProgram::kFirstSlot, kLanes, l);
    }
  });
  return out;
}

// Counts expanded monomials per slot in tape order, relying on every operand preceding its op. Tag
// 0 counts 1, tag 1 adds both operands, tag 2 takes b's count and the rest take a's. A slot used
// by two terms is counted twice.
u128 SurrogateModel::n_monomials() const {
  std::vector<u128> count(tape_.size());
  for (std::size_t i = 0; i < tape_.size(); ++i) {
    const CompiledOp& op = tape_.ops[i];
    switch (op.tag) {
      case 0: count[i] = 1; break;
      case 1: count[i] = saturating_add(count[op.a], count[op.b]); break;
      case 2: count[i] = count[op.b]; break;
      default: count[i] = count[op.a]; break;
    }
  }
  u128 total = 0;
  for (const SurrogateTerm& t : terms_)
    if (t.slot != kZeroSlot) total = saturating_add(total, count[t.slot]);
  return total;
}

}  // namespace tarvex::surrogate
