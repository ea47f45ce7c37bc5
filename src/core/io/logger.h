#pragma once
/// Where a propagator writes its run log and how often it logs gate events.

#include <cstdint>
#include <string>

namespace tarvex::io {

struct Logger {
  /// The log file path as given; a run resolves and tries it before its first gate and puts the
  /// file in place only once it has succeeded.
  std::string filename;
  /// Interval of gate events, at least 1.
  std::uint64_t log_every = 1;
};

}  // namespace tarvex::io
