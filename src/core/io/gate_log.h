#pragma once
/// Per-gate records of a numerical run and the JSON Lines gate log written from them.
/// Shared by the Pauli and Majorana propagators, which write the same format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/engine/phase_stats.h"

namespace tarvex::io {

/// What one gate of a logged run did.
struct GateRecord {
  std::optional<std::uint64_t> qiskit_gate_idx;
  std::uint64_t gate_idx = 0;
  std::uint64_t layer_idx = 0;
  std::uint64_t terms_before = 0;
  std::uint64_t terms_after = 0;
  std::uint64_t terms_gained = 0;
  std::uint64_t terms_discarded = 0;
  double discarded_coeff_l1 = 0.0;
  double discarded_coeff_max = 0.0;
  double elapsed_ms = 0.0;
};

/// The run-wide truncation settings echoed on every "truncation" line.
struct GateLogCutoffs {
  std::optional<std::uint32_t> weight;
  std::optional<double> coefficient;
};

/// A JSON Lines file written through an 8 KiB buffer: created or truncated on opening, and
/// every open, write, flush or close failure throws OSError.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* s, std::size_t n);
  /// Flushes and closes; the close result counts, since some file systems report late there.
  void finish();

 private:
  void flush();

  int fd_ = -1;
  std::size_t used_ = 0;
  char buf_[8192];
};

/// The "engine_phases" line of a run log, newline included.
std::string engine_phases_line(const engine::PhaseStats& stats);

/// Rewrites the log at `path` (nothing happens without a path): a "gate" and a "truncation"
/// line for every record whose gate_idx is a multiple of max(log_every, 1), then one
/// "engine_phases" line. Opening, writing, flushing or closing failures throw OSError.
void write_gate_log(const std::optional<std::string>& path, std::uint64_t log_every, const GateLogCutoffs& cutoffs,
                    std::span<const GateRecord> records, const engine::PhaseStats& stats);

namespace logfmt {

/// Exponent form with `digits` digits after the point ("1.234500e3", "4.200e-4"), rounded to
/// nearest with ties to even; NaN, Infinity and -Infinity keep the log valid JSON.
std::string exp(double v, int digits);

/// Fixed-point form with `digits` digits after the point ("12.3457").
std::string fixed(double v, int digits);

}  // namespace logfmt

}  // namespace tarvex::io
