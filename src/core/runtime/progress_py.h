#pragma once
/// The tqdm bar behind `Progress`.

#include <cstdint>
#include <memory>

#include "core/runtime/progress.h"
#include "ext/py.h"

namespace tarvex::runtime {

/// None when disabled (tqdm is not imported). Otherwise calls
/// tqdm.auto.tqdm(total=total, desc="Propagating", unit="gate"); an import, look-up or call
/// failure is raised (ErrorAlreadySet). Call with the interpreter lock held.
std::unique_ptr<Progress> progress_new(bool enabled, std::uint64_t total, std::uint64_t every);

}  // namespace tarvex::runtime
