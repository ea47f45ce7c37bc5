/// Fuzz target: surrogate model files (either algebra's; the file carries none), loaded, then
/// evaluated with a small fixed parameter vector, saved again and loaded back.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/runtime/pool.h"
#include "fuzz_support.h"
#include "surrogate/model.h"

namespace {

using tarvex::fuzz::require;
using tarvex::surrogate::SurrogateModel;

/// Parameters given to an evaluation; a model that needs more is refused with ValueError.
constexpr std::uint64_t kMaxParams = 64;

bool same_value(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
}

void run(const std::string& path, const std::string& copy) {
  std::optional<SurrogateModel> model;
  try {
    model.emplace(SurrogateModel::load(path));
  } catch (const tarvex::OSError&) {
    return;
  }
  const SurrogateModel& m = *model;
  (void)m.n_monomials();

  const std::uint64_t need = m.params_required();
  std::vector<double> params(static_cast<std::size_t>(std::min(need, kMaxParams)));
  for (std::size_t i = 0; i < params.size(); ++i) params[i] = 0.37 * static_cast<double>(i) - 1.1;
  std::optional<double> value;
  try {
    value = m.evaluate(params);
    const std::vector<double> batch = m.evaluate_batch({params, std::vector<double>(params.size(), 0.5)});
    require(batch.size() == 2, "one value per parameter set");
  } catch (const tarvex::ValueError&) {
    require(need > kMaxParams, "a model refuses enough parameters");
  }

  m.save(copy);
  const SurrogateModel back = SurrogateModel::load(copy);
  require(back.n_params() == m.n_params() && back.tape().ops == m.tape().ops, "a saved tape loads back differently");
  require(back.terms().size() == m.terms().size(), "a saved term list loads back differently");
  for (std::size_t i = 0; i < m.terms().size(); ++i) {
    require(same_value(back.terms()[i].sign, m.terms()[i].sign) && back.terms()[i].slot == m.terms()[i].slot,
            "a saved term loads back differently");
  }
  if (value) require(same_value(back.evaluate(params), *value), "a saved model evaluates differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tarvex::fuzz::InputFile input;
  static tarvex::fuzz::ScratchDir scratch;
  // One worker: every input runs alike, and the blocks still go through the pool.
  static tarvex::runtime::ThreadPool pool(1);
  const std::string& path = input.write(data, size);
  const std::string copy = scratch.path("copy.txsm");
  pool.run([&] { run(path, copy); });
  return 0;
}
