/*
 * Tests the throttled progress reporter. A fake clock sets the time, and a recording bar logs
 * every refresh and close call. Each test then compares that log with the exact calls expected:
 * when refreshes happen, what counts they carry, and how monomial totals are shown.
 */
#include "core/runtime/progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarvex::runtime {
namespace {

// Starts at five seconds, so stepping back one second in the backward-clock test still leaves a
// positive time.
std::uint64_t g_now_ns = 5'000'000'000;
std::uint64_t fake_clock() noexcept { return g_now_ns; }
// Converts milliseconds to nanoseconds: 100 ms adds 100,000,000.
void advance_ms(std::uint64_t ms) { g_now_ns += ms * 1'000'000; }

struct Call {
  std::string what;
  std::uint64_t k, terms;
  std::string mono;
  bool operator==(const Call&) const = default;
};

struct RecordingBar : Progress::Bar {
  explicit RecordingBar(std::vector<Call>& log) : log(log) {}
  // A null monomial pointer is logged as "-", so entries with and without monomial text compare
  // alike.
  void refresh(std::uint64_t k, std::uint64_t terms, const std::string* mono) noexcept override {
    log.push_back({"refresh", k, terms, mono ? *mono : "-"});
  }
  void close(std::uint64_t k) noexcept override { log.push_back({"close", k, 0, "-"}); }
  std::vector<Call>& log;
};

TEST(Progress, FirstTickRefreshesThenAtMostEvery100ms) {
  std::vector<Call> log;
  Progress p(std::make_unique<RecordingBar>(log), 0, &fake_clock);
  EXPECT_EQ(p.every(), 1u);
  p.tick(2, 10);  // forced
  advance_ms(50);
  p.tick(2, 11);  // within 100 ms: pending only
  advance_ms(49);
  p.tick(2, 12);  // 99 ms after the refresh
  advance_ms(1);
  p.tick(1, 13);  // 100 ms: refresh with everything pending
  advance_ms(10);
  p.tick(3, 14);
  p.close();
  // The second refresh sums the pending k values 2 + 2 + 1 and carries the latest terms, 13; close
  // then reports the 3 left pending.
  const std::vector<Call> expected = {
      {"refresh", 2, 10, "-"}, {"refresh", 5, 13, "-"}, {"close", 3, 0, "-"}};
  EXPECT_EQ(log, expected);
}

TEST(Progress, ZeroPendingSkipsTheRefreshAndSurrogateTicksCarryMonomials) {
  std::vector<Call> log;
  Progress p(std::make_unique<RecordingBar>(log), 4, &fake_clock);
  p.tick_surrogate(0, 1, 5);  // forced but nothing pending: no call
  advance_ms(200);
  p.tick_surrogate(4, 2, 12345);
  p.close();
  // Close reports 0 because the refresh took everything pending.
  const std::vector<Call> expected = {{"refresh", 4, 2, "12.3K"}, {"close", 0, 0, "-"}};
  EXPECT_EQ(log, expected);
}

TEST(Progress, ClockGoingBackwardsDoesNotRefresh) {
  std::vector<Call> log;
  Progress p(std::make_unique<RecordingBar>(log), 1, &fake_clock);
  p.tick(1, 1);
  g_now_ns -= 1'000'000'000;  // before the start
  p.tick(1, 1);
  p.close();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(log.back(), (Call{"close", 1, 0, "-"}));
}

TEST(Progress, MonomialText) {
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 e36 = 1;
  for (int i = 0; i < 36; ++i) e36 *= 10;
  // Three significant digits, so 999999 shows as 1000K rather than 1.00M; past Q the number grows
  // with a trailing plus.
  const std::pair<unsigned __int128, const char*> cases[] = {
      {0, "0"},        {999, "999"},       {1000, "1.00K"},  {12345, "12.3K"},   {123456, "123K"},
      {999999, "1000K"}, {1234567, "1.23M"}, {e36, "1000Q+"}, {max, "340282Q+"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(monomial_text(n), text);
}

}  // namespace
}  // namespace tarvex::runtime
