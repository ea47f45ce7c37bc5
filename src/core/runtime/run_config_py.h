#pragma once
/// The settings every run of one numerical propagator reads, and its own worker pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/pool.h"
#include "core/policy/truncators.h"
#include "ext/py.h"

namespace tarvex::runtime {

struct RunConfig {
  std::vector<policy::Truncator> truncators;
  /// A copy of the logger's file name; none without a logger.
  std::optional<std::string> logger_filename;
  /// The propagator's pool; a run holds a copy so the pool outlives it.
  std::shared_ptr<ThreadPool> pool;
  /// The `noise=` object itself (null for None), resolved afresh by every run.
  ext::Ref noise;
  std::uint64_t log_every = 1;
  std::uint64_t progress_every = 1;
  bool progress_bar = false;

  /// Builds the pool (n_threads absent or 0: one worker per online CPU; at most 65535), then
  /// copies the logger's settings (TypeError "'{type}' object cannot be cast as 'Logger'"
  /// when `logger` is not one; the pool is shut down first). `noise` and `logger` may be null or
  /// Py_None. Call with the interpreter lock held.
  static RunConfig create(PyObject* noise, std::vector<policy::Truncator> truncators, std::optional<std::uint64_t> n_threads,
                          PyObject* logger, bool progress_bar, std::uint64_t progress_every);
};

}  // namespace tarvex::runtime
