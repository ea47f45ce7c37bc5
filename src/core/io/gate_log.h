#pragma once
/// Per-gate records of a numerical run and the JSON Lines gate log written from them.
/// Shared by the Pauli and Majorana propagators, which write the same format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/engine/phase_stats.h"
#include "core/io/replacing_file.h"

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

/// A JSON Lines log written through an 8 KiB buffer into a ReplacingFile. A run opens it before
/// its first gate, so that a name that cannot be created fails before the work, and puts it in
/// place only once the run has succeeded; a log dropped before that leaves the old file as it
/// was. Every open, write, flush, sync or close failure throws OSError.
class LogFile : public ReplacingFileWriter<LogFile> {
 public:
  explicit LogFile(OutputTarget target) : ReplacingFileWriter(std::move(target)) {}
  explicit LogFile(const std::string& path) : LogFile(OutputTarget(path)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void put(const std::string& s) { put(s.data(), s.size()); }
  void put(const char* s, std::size_t n);
  /// Writes out the buffer and syncs the file (see ReplacingFile::finish).
  void finish();

 private:
  void flush();

  std::size_t used_ = 0;
  char buf_[8192];
};

/// The "engine_phases" line of a run log, newline included.
std::string engine_phases_line(const engine::PhaseStats& stats);

/// Writes the run's lines to `out` (the caller commits it): a "gate" and a "truncation" line for
/// every record whose gate_idx is a multiple of max(log_every, 1), then one "engine_phases" line.
void write_gate_log(LogFile& out, std::uint64_t log_every, const GateLogCutoffs& cutoffs,
                    std::span<const GateRecord> records, const engine::PhaseStats& stats);

namespace logfmt {

/// Exponent form with `digits` digits after the point ("1.234500e3", "4.200e-4"), rounded to
/// nearest with ties to even; NaN, Infinity and -Infinity keep the log valid JSON.
std::string exp(double v, int digits);

/// Fixed-point form with `digits` digits after the point ("12.3457").
std::string fixed(double v, int digits);

}  // namespace logfmt

}  // namespace tarvex::io
