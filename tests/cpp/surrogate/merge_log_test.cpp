/*
 * Checks the JSON-lines log that write_merge_log produces: with a log_every of 3, only gates 0, 3
 * and 6 get a gate line and a merge line, gate lines come first, then merge lines, then one
 * engine_phases line. Counts beyond 64 bits are printed in full decimal, and discarded counts are
 * clamped at zero when a count grows. Opening a log in a missing directory, or writing to a full
 * device, surfaces as OSError.
 */
#include "surrogate/merge_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarvex::surrogate {
namespace {

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Commits after writing, so the lines read back are the finished file; default PhaseStats is why
// the phases line shows partitions 0.
void write_log(const std::string& path, std::uint64_t log_every, std::span<const BuildGateRecord> gates,
               std::span<const MergeRecord> merges) {
  io::LogFile out(path);
  write_merge_log(out, log_every, gates, merges, engine::PhaseStats{});
  out.commit();
}

TEST(MergeLog, GateLinesThenMergeLinesThenPhases) {
  const u128 big = (u128{1} << 100) + 7;  // beyond 64 bits
  std::vector<BuildGateRecord> gates;
  std::vector<MergeRecord> merges;
  for (std::uint64_t i = 0; i < 7; ++i) {
    gates.push_back(BuildGateRecord{i == 0 ? std::optional<std::uint64_t>(12) : std::nullopt, i, i / 2, 5, big, 0.00123});
    MergeRecord m;
    m.gate_idx = i;
    m.layer_idx = i / 2;
    m.terms_before = 4;
    m.terms_after = i == 3 ? 6 : 3;  // a flush after a growing rotation: nothing discarded
    m.monomials_before = big;
    m.monomials_after = i == 6 ? big + 1 : 10;
    m.weight = 2;
    m.coefficient = i == 0 ? std::optional<double>(0.001) : std::nullopt;
    m.elapsed_ms = 1500.0;
    merges.push_back(m);
  }
  // The process id keeps concurrent test processes from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("tarvex_merge_log_" + std::to_string(::getpid()));
  write_log(path.string(), 3, gates, merges);
  const std::vector<std::string> lines = read_lines(path);
  // Three sampled gate lines, three sampled merge lines and the phases line.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0],
            "{\"event\":\"gate\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":12,\"terms\":5,"
            "\"monomials\":1267650600228229401496703205383,\"ms_per_gate\":1.230e-3}");
  EXPECT_TRUE(lines[1].starts_with("{\"event\":\"gate\",\"gate_idx\":3,\"layer_idx\":1,\"qiskit_gate_idx\":null")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("{\"event\":\"gate\",\"gate_idx\":6,")) << lines[2];
  // Discarded counts are before minus after: 4 - 3 = 1 term, and (2^100 + 7) - 10 monomials.
  EXPECT_EQ(lines[3],
            "{\"event\":\"surrogate_merge\",\"gate_idx\":0,\"layer_idx\":0,\"qiskit_gate_idx\":null,\"trigger\":\"emit\","
            "\"terms_before\":4,\"terms_after\":3,\"terms_discarded\":1,"
            "\"monomials_before\":1267650600228229401496703205383,\"monomials_after\":10,"
            "\"monomials_discarded\":1267650600228229401496703205373,\"frequency\":null,\"weight\":2,"
            "\"coefficient\":1.000000e-3,\"elapsed_ms\":1.500e3}");
  // Gate 3's terms went from 4 to 6, logged as 0 discarded rather than a negative count.
  EXPECT_NE(lines[4].find("\"terms_after\":6,\"terms_discarded\":0,"), std::string::npos);
  EXPECT_NE(lines[4].find("\"coefficient\":null,"), std::string::npos);
  EXPECT_NE(lines[5].find("\"monomials_discarded\":0,"), std::string::npos);
  EXPECT_TRUE(lines[6].starts_with("{\"event\":\"engine_phases\",\"partitions\":0")) << lines[6];

  // A build without gates writes the phases line alone.
  write_log(path.string(), 1, {}, {});
  // Writing to the same path replaces the earlier seven lines.
  EXPECT_EQ(read_lines(path).size(), 1u);
  std::filesystem::remove(path);
}

TEST(MergeLog, WriteFailuresRaiseOSError) {
  EXPECT_THROW(io::LogFile("/nonexistent-dir-tarvex/log.jsonl"), OSError);
  if (std::filesystem::exists("/dev/full")) {
    // /dev/full opens but fails on write, so this exercises the write or commit path rather than
    // the open; skipped where the device is absent.
    EXPECT_THROW(write_log("/dev/full", 1, {}, {}), OSError);
  }
}

}  // namespace
}  // namespace tarvex::surrogate
