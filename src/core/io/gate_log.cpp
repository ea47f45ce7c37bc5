/*
 * Formats a run's per-gate records and phase statistics as JSON Lines and streams them through
 * LogFile's fixed buffer into its ReplacingFile. put copies text into the buffer and flushes it
 * whenever it fills. finish flushes the rest and then finishes the file, so it must follow the
 * last put. write_gate_log writes a "gate" and a "truncation" line for each sampled record, then
 * one engine_phases line, with every number formatted by logfmt.
 */
#include "core/io/gate_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex::io {

void LogFile::put(const char* s, std::size_t n) {
  while (n > 0) {
    // The buffer is flushed only when full, so a long string goes in chunks: 10000 bytes into an
    // empty 8192-byte buffer copy 8192, flush, then copy 1808.
    if (used_ == sizeof buf_) flush();
    const std::size_t k = std::min(n, sizeof buf_ - used_);
    std::memcpy(buf_ + used_, s, k);
    used_ += k;
    s += k;
    n -= k;
  }
}

void LogFile::finish() {
  // Buffered bytes must reach the file before it is synced; after file_.finish,
  // ReplacingFile::write refuses further writes.
  flush();
  file_.finish();
}

void LogFile::flush() {
  // Runs even with used_ at 0, and ReplacingFile::write still starts writing then, truncating an
  // Overwrite target and calling the descriptor hook.
  file_.write(buf_, used_);
  used_ = 0;
}

namespace logfmt {

namespace {

/// The JSON-compatible words for values without digits, or nullptr for finite values.
const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}

}  // namespace

std::string exp(double v, int digits) {
  if (const char* w = non_finite(v)) return w;
  // printf converts from the exact binary value with round-half-even; only the exponent's
  // "+" and leading zeros need removing.
  char buf[64];
  // The exponent is then rewritten: 0.00042 with 3 digits gives "4.200e-04", atoi reads -4, and
  // the result is "4.200e-4".
  const int n = std::snprintf(buf, sizeof buf, "%.*e", digits, v);
  std::string s(buf, static_cast<std::size_t>(n));
  const std::size_t e = s.find('e');
  const int exponent = std::atoi(s.c_str() + e + 1);
  s.resize(e + 1);
  s += std::to_string(exponent);
  return s;
}

std::string fixed(double v, int digits) {
  if (const char* w = non_finite(v)) return w;
  // The largest double has 309 integer digits, so with the four decimals used here the text fits.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace logfmt

namespace {

std::string opt_int(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "null"; }

double ratio(double num, double den) { return num / den; }

}  // namespace

std::string engine_phases_line(const engine::PhaseStats& st) {
  const double p = static_cast<double>(st.partitions);
  // Busy time is divided by wall time times partitions: 6 s busy over 2 s wall on 4 partitions
  // gives 0.75. The 1e-12 floor keeps a zero wall time finite; zero partitions give an infinite or
  // NaN ratio, which non_finite prints as a word.
  auto occupancy = [p](double busy, double wall) { return ratio(busy, std::max(wall, 1e-12) * p); };
  // The denominator is at least 1, so 0 visited gives a share of 0.
  auto share = [](std::uint64_t num, std::uint64_t den) {
    return ratio(static_cast<double>(num), static_cast<double>(std::max<std::uint64_t>(den, 1)));
  };
  return "{\"event\":\"engine_phases\",\"partitions\":" + std::to_string(st.partitions) +
         ",\"scan_s\":" + logfmt::exp(st.scan_s, 6) + ",\"absorb_s\":" + logfmt::exp(st.absorb_s, 6) +
         ",\"claims_s\":" + logfmt::exp(st.claims_s, 6) +
         ",\"scan_occupancy\":" + logfmt::fixed(occupancy(st.scan_busy_s, st.scan_s), 4) +
         ",\"absorb_occupancy\":" + logfmt::fixed(occupancy(st.absorb_busy_s, st.absorb_s), 4) +
         ",\"claims_occupancy\":" + logfmt::fixed(occupancy(st.claims_busy_s, st.claims_s), 4) +
         ",\"terms\":" + std::to_string(st.terms) + ",\"inline_positions\":" + std::to_string(st.inline_positions) +
         ",\"overflow_rows\":" + std::to_string(st.overflow_rows) +
         ",\"overflow_share\":" + logfmt::fixed(share(st.overflow_rows, st.terms), 4) +
         ",\"visited\":" + std::to_string(st.visited) + ",\"emitted\":" + std::to_string(st.emitted) +
         ",\"declined\":" + std::to_string(st.declined) +
         ",\"emitted_share\":" + logfmt::fixed(share(st.emitted, st.visited), 4) +
         ",\"declined_share\":" + logfmt::fixed(share(st.declined, st.visited), 4) +
         ",\"exchange_hits\":" + std::to_string(st.exchange_hits) +
         ",\"exchange_hit_share\":" + logfmt::fixed(share(st.exchange_hits, st.emitted), 4) + "}\n";
}

void write_gate_log(LogFile& out, std::uint64_t log_every, const GateLogCutoffs& cutoffs,
                    std::span<const GateRecord> records, const engine::PhaseStats& st) {
  // A log_every of 0 is taken as 1, so the modulo below never divides by zero; with 3, gates 0, 3,
  // 6 are logged.
  const std::uint64_t every = std::max<std::uint64_t>(log_every, 1);
  const std::string weight = cutoffs.weight ? std::to_string(*cutoffs.weight) : "null";
  // A missing coefficient cutoff is printed as 0, "0.000000e0", while a missing weight is printed
  // as null.
  const std::string coeff = logfmt::exp(cutoffs.coefficient.value_or(0.0), 6);

  std::string line;
  for (const GateRecord& r : records) {
    if (r.gate_idx % every != 0) continue;
    const std::string q = opt_int(r.qiskit_gate_idx);
    const std::string ms = logfmt::exp(r.elapsed_ms, 3);
    // Both lines share this head, so the gate and truncation lines of a record carry the same
    // three indices.
    const std::string head = std::to_string(r.gate_idx) + ",\"layer_idx\":" + std::to_string(r.layer_idx) +
                             ",\"qiskit_gate_idx\":" + q;
    line = "{\"event\":\"gate\",\"gate_idx\":" + head + ",\"terms\":" + std::to_string(r.terms_after) +
           ",\"ms_per_gate\":" + ms + "}\n";
    line += "{\"event\":\"truncation\",\"gate_idx\":" + head +
            ",\"trigger\":\"emit\",\"truncation_model\":\"emit_gate\",\"terms_before\":" +
            std::to_string(r.terms_before) + ",\"terms_after\":" + std::to_string(r.terms_after) +
            ",\"terms_gained\":" + std::to_string(r.terms_gained) +
            ",\"terms_discarded\":" + std::to_string(r.terms_discarded) +
            ",\"discarded_coeff_l1\":" + logfmt::exp(r.discarded_coeff_l1, 6) +
            ",\"discarded_coeff_max\":" + logfmt::exp(r.discarded_coeff_max, 6) + ",\"weight_cutoff\":" + weight +
            ",\"coeff_cutoff\":" + coeff + ",\"elapsed_ms\":" + ms + "}\n";
    out.put(line);
  }

  // Written once after all gate lines, even when no record is sampled.
  out.put(engine_phases_line(st));
}

}  // namespace tarvex::io
