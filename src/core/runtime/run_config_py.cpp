/*
 * Fills a RunConfig from a propagator's Python arguments: it builds the worker pool, copies the
 * logger's file name and interval when a logger is given, keeps the noise object by reference, and
 * clamps the progress interval.
 */
#include "core/runtime/run_config_py.h"

#include <algorithm>

#include "core/io/logger_py.h"

namespace tarvex::runtime {

using ext::Ref;

RunConfig RunConfig::create(PyObject* noise, std::vector<policy::Truncator> truncators, std::optional<std::uint64_t> n_threads,
                            PyObject* logger, bool progress_bar, std::uint64_t progress_every) {
  RunConfig c;
  c.pool = ThreadPool::create(static_cast<std::size_t>(n_threads.value_or(0)));
  if (logger != nullptr && logger != Py_None) {
    const io::Logger& l = io::logger_of(logger);
    c.logger_filename = l.filename;
    c.log_every = l.log_every;
  }
  // A progress_every of 0 becomes 1.
  c.progress_every = std::max<std::uint64_t>(progress_every, 1);
  c.truncators = std::move(truncators);
  if (noise != nullptr && noise != Py_None) c.noise = Ref::borrow(noise);
  c.progress_bar = progress_bar;
  return c;
}

}  // namespace tarvex::runtime
