/*
 * Checks the JSON-lines gate log: first the `logfmt` number formatters, then `write_gate_log`
 * writing through a `LogFile`, which changes the target only on `commit`. Each test builds
 * `GateRecord` and `engine::PhaseStats` values and writes them with `write_log`. It then compares
 * the file's text byte for byte or line by line. Files go in the system temporary folder and are
 * removed at the end. Failures come out as `OSError`, whose text carries the system's message and
 * error number.
 */
#include "core/io/gate_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarvex::io {
namespace {

// Reads in binary mode so the expected text, newlines included, is compared exactly as written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path temp_path(const char* name) {
  // The process id in the name keeps test processes running at once from writing the same file.
  return std::filesystem::temp_directory_path() / (std::string("tarvex_gate_log_") + std::to_string(::getpid()) + name);
}

void write_log(const std::string& path, std::uint64_t log_every, const GateLogCutoffs& cutoffs,
               std::span<const GateRecord> records, const engine::PhaseStats& st) {
  // Nothing reaches path before `commit`; `AnUncommittedLogLeavesTheOldFile` shows that a
  // `LogFile` dropped without it leaves the previous content.
  LogFile out(path);
  write_gate_log(out, log_every, cutoffs, records, st);
  out.commit();
}

TEST(GateLogFormat, ExponentAndFixedForms) {
  struct Case {
    double v;
    int digits;
    const char* exp;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Each case holds the value, the digits after the point and the expected text. The exponent has
  // no plus sign and no leading zeros. At three digits 9.9996 rounds to 10.000, so the carry moves
  // into the exponent as 1.000e1. 1.0625 and 1.1875 are exact binary ties that round to even:
  // 1.062 and 1.188.
  const Case cases[] = {
      {0.0, 6, "0.000000e0"},      {1234.5, 6, "1.234500e3"},  {0.00042, 3, "4.200e-4"},
      {9.9996, 3, "1.000e1"},      {1.0625, 3, "1.062e0"},     {1.1875, 3, "1.188e0"},
      {-2.5e-300, 3, "-2.500e-300"}, {1e100, 6, "1.000000e100"}, {std::nan(""), 6, "NaN"},
      {inf, 3, "Infinity"},        {-inf, 6, "-Infinity"},
  };
  // Streaming `c.v` into the failure message names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(logfmt::exp(c.v, c.digits), c.exp) << c.v;

  EXPECT_EQ(logfmt::fixed(0.5, 4), "0.5000");
  // 12.34567 at four digits rounds up in the last place to 12.3457.
  EXPECT_EQ(logfmt::fixed(12.34567, 4), "12.3457");
  EXPECT_EQ(logfmt::fixed(0.0, 4), "0.0000");
  EXPECT_EQ(logfmt::fixed(1.03125, 4), "1.0312");  // exact tie rounds to even
  EXPECT_EQ(logfmt::fixed(std::nan(""), 4), "NaN");
  EXPECT_EQ(logfmt::fixed(inf, 4), "Infinity");
}

TEST(GateLog, WritesFilteredGateLinesThenPhases) {
  std::vector<GateRecord> records;
  // Five records, gates 0 to 4. `layer_idx = i / 2` gives layers 0, 0, 1, 1, 2. Gate 3 has no
  // qiskit index, so its lines carry null.
  for (std::uint64_t i = 0; i < 5; ++i) {
    GateRecord r;
    r.qiskit_gate_idx = (i == 3) ? std::optional<std::uint64_t>{} : std::optional<std::uint64_t>{40 + i};
    r.gate_idx = i;
    r.layer_idx = i / 2;
    r.terms_before = 10 * i;
    r.terms_after = 10 * i + 3;
    r.terms_gained = 3;
    r.terms_discarded = i;
    r.discarded_coeff_l1 = 0.25 * static_cast<double>(i);
    r.discarded_coeff_max = 0.125;
    r.elapsed_ms = 1.5;
    records.push_back(r);
  }
  engine::PhaseStats st;
  st.partitions = 2;
  st.scan_s = 0.5;
  st.scan_busy_s = 0.75;
  st.absorb_s = 0.25;
  st.absorb_busy_s = 0.5;
  st.terms = 8;
  st.inline_positions = 24;
  st.overflow_rows = 2;
  st.visited = 10;
  st.emitted = 4;
  st.declined = 6;
  st.exchange_hits = 1;

  const auto path = temp_path("filter.jsonl");
  // A `log_every` of 3 keeps gates 0 and 3 of the five. Each kept gate gives a gate line and then
  // a truncation line, and the cutoffs are copied into every truncation line. The phases line
  // comes last whatever the filter.
  write_log(path.string(), 3, GateLogCutoffs{3u, 1e-4}, records, st);
  // The gate line's terms is the record's `terms_after`, 33 for gate 3. Occupancy is busy time
  // over wall time times partitions: scan 0.75 / (0.5 × 2) = 0.7500, absorb 0.5 / (0.25 × 2) =
  // 1.0000. `overflow_share` is 2 rows over 8 terms. The emitted and declined shares are 4 and 6
  // over 10 visited.
  const std::string expected =
      "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":40,\"terms\":3,\"ms_per_gate\":1.500e0}\n"
      "{\"event\":\"truncation\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":40,\"trigger\":\"emit\","
      "\"truncation_model\":\"emit_gate\",\"terms_before\":0,\"terms_after\":3,\"terms_gained\":3,"
      "\"terms_discarded\":0,\"discarded_coeff_l1\":0.000000e0,\"discarded_coeff_max\":1.250000e-1,"
      "\"weight_cutoff\":3,\"coeff_cutoff\":1.000000e-4,\"elapsed_ms\":1.500e0}\n"
      "{\"event\":\"gate\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":null,\"terms\":33,\"ms_per_gate\":1.500e0}\n"
      "{\"event\":\"truncation\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":null,\"trigger\":\"emit\","
      "\"truncation_model\":\"emit_gate\",\"terms_before\":30,\"terms_after\":33,\"terms_gained\":3,"
      "\"terms_discarded\":3,\"discarded_coeff_l1\":7.500000e-1,\"discarded_coeff_max\":1.250000e-1,"
      "\"weight_cutoff\":3,\"coeff_cutoff\":1.000000e-4,\"elapsed_ms\":1.500e0}\n"
      "{\"event\":\"engine_phases\",\"partitions\":2,\"scan_s\":5.000000e-1,\"absorb_s\":2.500000e-1,"
      "\"claims_s\":0.000000e0,\"scan_occupancy\":0.7500,\"absorb_occupancy\":1.0000,\"claims_occupancy\":0.0000,"
      "\"terms\":8,\"inline_positions\":24,\"overflow_rows\":2,\"overflow_share\":0.2500,\"visited\":10,"
      "\"emitted\":4,\"declined\":6,\"emitted_share\":0.4000,\"declined_share\":0.6000,\"exchange_hits\":1,"
      "\"exchange_hit_share\":0.2500}\n";
  EXPECT_EQ(read_file(path), expected);

  // A second run rewrites the file from scratch; zero statistics give NaN occupancies.
  write_log(path.string(), 0, GateLogCutoffs{}, {}, engine::PhaseStats{});
  EXPECT_EQ(read_file(path),
            "{\"event\":\"engine_phases\",\"partitions\":0,\"scan_s\":0.000000e0,\"absorb_s\":0.000000e0,"
            "\"claims_s\":0.000000e0,\"scan_occupancy\":NaN,\"absorb_occupancy\":NaN,\"claims_occupancy\":NaN,"
            "\"terms\":0,\"inline_positions\":0,\"overflow_rows\":0,\"overflow_share\":0.0000,\"visited\":0,"
            "\"emitted\":0,\"declined\":0,\"emitted_share\":0.0000,\"declined_share\":0.0000,\"exchange_hits\":0,"
            "\"exchange_hit_share\":0.0000}\n");
  std::filesystem::remove(path);
}

TEST(GateLog, LongLogsStreamThroughTheBuffer) {
  // With `log_every` 1, all 2000 default records are logged, giving 4001 lines. That is far more
  // than the writer's buffer holds, so the text must stream through it in pieces.
  std::vector<GateRecord> records(2000);
  for (std::uint64_t i = 0; i < records.size(); ++i) records[i].gate_idx = i;
  const auto path = temp_path("long.jsonl");
  write_log(path.string(), 1, GateLogCutoffs{}, records, engine::PhaseStats{});
  const std::string text = read_file(path);
  std::istringstream lines(text);
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    if (n < 2 * records.size()) {
      EXPECT_NE(line.find("\"gate_idx\":" + std::to_string(n / 2) + ","), std::string::npos) << n;
    }
    ++n;
  }
  EXPECT_EQ(n, 2 * records.size() + 1);
  std::filesystem::remove(path);
}

TEST(GateLog, FailuresRaiseOSError) {
  // A folder that does not exist fails on opening, before anything is written.
  try {
    // The constructor itself must throw, so `FAIL` is reached only if opening a path in a missing
    // folder succeeds.
    LogFile out("/nonexistent-dir-tarvex/log.jsonl");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // `/dev/full` opens but fails every write with ENOSPC, so the error comes from writing or
  // committing. The check is skipped where the device is absent.
  if (std::filesystem::exists("/dev/full")) {
    try {
      write_log("/dev/full", 1, GateLogCutoffs{}, {}, engine::PhaseStats{});
      FAIL() << "no error";
    } catch (const OSError& e) {
      EXPECT_STREQ(e.what(), "No space left on device (os error 28)");
    }
  }
}

TEST(GateLog, AnUncommittedLogLeavesTheOldFile) {
  const auto path = temp_path("kept.jsonl");
  write_log(path.string(), 1, GateLogCutoffs{}, {}, engine::PhaseStats{});
  const std::string old = read_file(path);
  {
    LogFile out(path.string());
    // Enough records to overflow the buffer, so text is written out before the `LogFile` is
    // dropped uncommitted.
    std::vector<GateRecord> records(500);  // more than the buffer holds
    write_gate_log(out, 1, GateLogCutoffs{}, records, engine::PhaseStats{});
  }
  // Even after that output, the target still holds the first run's text.
  EXPECT_EQ(read_file(path), old);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tarvex::io
