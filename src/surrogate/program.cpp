/*
 * Turns a compiled tape into a flat list of steps and runs them over L lanes at once. The
 * constructor maps each tape operation to one step; if any slot or trig index would not fit 32
 * bits, it returns early and the program stays unusable. fill_trig builds one parameter set's
 * table. run then walks the steps in order, and each step writes the next slot after the two
 * constant slots, so the tape's slot numbering is kept.
 */
#include "surrogate/program.h"

#include <cmath>
#include <limits>

namespace tarvex::surrogate {

EvalProgram::EvalProgram(const CompiledCoeff& tape) {
  if (tape.size() > std::numeric_limits<std::uint32_t>::max() - kFirstSlot) return;
  steps_.reserve(tape.size());
  const auto slot = [](std::uint64_t s) { return static_cast<std::uint32_t>(s + kFirstSlot); };
  for (const CompiledOp& op : tape.ops) {
    // A parameter whose table entries would not fit 32 bits cannot be run here.
    if ((op.tag == 3 || op.tag == 4) && op.param >= (std::numeric_limits<std::uint32_t>::max() - 2) / 2) return;
    switch (op.tag) {
      case 0: steps_.push_back({op.value(), 0, kOneSlot, kZeroSlot}); break;
      case 1: steps_.push_back({1.0, 0, slot(op.a), slot(op.b)}); break;
      case 2: steps_.push_back({op.value(), 0, slot(op.b), kZeroSlot}); break;
      case 3: steps_.push_back({1.0, 1 + 2 * op.param, slot(op.a), kZeroSlot}); break;
      default: steps_.push_back({1.0, 2 + 2 * op.param, slot(op.a), kZeroSlot}); break;
    }
  }
  usable_ = true;
}

void EvalProgram::fill_trig(std::span<const double> params, std::vector<double>& trig) {
  trig.resize(1 + 2 * params.size());
  trig[0] = 1.0;
  // sincos stores the sine at 2 + 2p and the cosine at 1 + 2p, so tag 3 steps read the cosine and
  // the rest read the sine; for p = 0 these are entries 1 and 2.
  for (std::size_t p = 0; p < params.size(); ++p) ::sincos(params[p], &trig[2 + 2 * p], &trig[1 + 2 * p]);
}

template <std::size_t L>
void EvalProgram::run(const double* trig, std::vector<double>& values) const {
  values.resize(slots() * L);
  double* v = values.data();
  for (std::size_t l = 0; l < L; ++l) {
    v[kOneSlot * L + l] = 1.0;
    v[kZeroSlot * L + l] = -0.0;
  }
  double* out = v + kFirstSlot * L;
  for (const Step& s : steps_) {
    const double* ta = trig + std::size_t{s.t} * L;
    const double* va = v + std::size_t{s.a} * L;
    const double* vb = v + std::size_t{s.b} * L;
    for (std::size_t l = 0; l < L; ++l) out[l] = (s.k * ta[l]) * va[l] + vb[l];
    out += L;
  }
}

template void EvalProgram::run<1>(const double*, std::vector<double>&) const;
template void EvalProgram::run<4>(const double*, std::vector<double>&) const;

}  // namespace tarvex::surrogate
