#include "surrogate/model.h"

#include <cmath>
#include <string>

#include "core/errors.h"
#include "core/interface/pool.h"
#include "core/invariant.h"

namespace tarvex::surrogate {

namespace {

/// Terms per leaf of the evaluation's summation tree: small models sum in one piece, on the
/// calling thread, exactly as the batch evaluation does.
constexpr std::size_t kSumGrain = std::size_t{1} << 14;

void fill_trig(std::span<const double> params, std::vector<double>& trig) {
  trig.resize(2 * params.size());
  for (std::size_t p = 0; p < params.size(); ++p) ::sincos(params[p], &trig[2 * p + 1], &trig[2 * p]);
}

}  // namespace

SurrogateModel::SurrogateModel(std::vector<SurrogateTerm> terms, CompiledCoeff tape, std::uint64_t n_params)
    : terms_(std::move(terms)), tape_(std::move(tape)), n_params_(n_params) {
  TARVEX_CHECK(well_formed(terms_, tape_), "surrogate model tape or term slots out of order");
  required_ = std::max(n_params_, tape_.params_needed());
}

bool SurrogateModel::well_formed(const std::vector<SurrogateTerm>& terms, const CompiledCoeff& tape) noexcept {
  if (!tape.well_formed()) return false;
  for (const SurrogateTerm& t : terms)
    if (t.slot != kZeroSlot && t.slot >= tape.size()) return false;
  return true;
}

double SurrogateModel::sum_terms(std::size_t begin, std::size_t end, const std::vector<double>& slots) const noexcept {
  double s = -0.0;
  for (std::size_t i = begin; i < end; ++i) {
    const SurrogateTerm& t = terms_[i];
    s = s + (t.slot == kZeroSlot ? 0.0 : t.sign * slots[t.slot]);
  }
  return s;
}

double SurrogateModel::evaluate(std::span<const double> params) const {
  if (params.size() < required_)
    throw ValueError("params has " + std::to_string(params.size()) + " elements but model requires " +
                     std::to_string(required_));
  std::vector<double> trig;
  fill_trig(params, trig);
  std::vector<double> slots;
  tape_.evaluate_into(trig, slots);
  const std::size_t n = terms_.size();
  if (n <= kSumGrain) return sum_terms(0, n, slots);
  return ThreadPool::current().reduce<double>(
      n, -0.0, [&](std::size_t b, std::size_t e) { return sum_terms(b, e, slots); },
      [](double a, double b) { return a + b; }, kSumGrain);
}

std::vector<double> SurrogateModel::evaluate_batch(const std::vector<std::vector<double>>& param_sets) const {
  for (std::size_t i = 0; i < param_sets.size(); ++i)
    if (param_sets[i].size() < required_)
      throw ValueError("param_sets[" + std::to_string(i) + "] has " + std::to_string(param_sets[i].size()) +
                       " elements but model requires " + std::to_string(required_));
  std::vector<double> out(param_sets.size());
  ThreadPool::current().for_each(param_sets.size(), [&](std::size_t i) {
    // One scratch per worker thread, reused by every later batch evaluation on it.
    thread_local std::vector<double> trig;
    thread_local std::vector<double> slots;
    fill_trig(param_sets[i], trig);
    tape_.evaluate_into(trig, slots);
    out[i] = sum_terms(0, terms_.size(), slots);
  });
  return out;
}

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
