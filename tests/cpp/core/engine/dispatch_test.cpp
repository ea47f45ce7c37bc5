#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/engine/dispatch.h"
#include "core/runtime/pool.h"

namespace tarvex::engine {
namespace {

/// Work below and far above the default inline threshold.
constexpr std::uint64_t kSmall = 0;
constexpr std::uint64_t kLarge = std::numeric_limits<std::uint64_t>::max() - 1;

/// A phase of n partitions inside a pool of `threads` workers, as the engine issues it.
template <class Body>
RowCount phase(std::size_t threads, std::size_t n, std::uint64_t work, Body&& body) {
  runtime::ThreadPool pool(threads);
  return pool.run([&] { return for_each_partition(n, work, body); });
}

TEST(PartitionDispatch, OutcomeRulesHoldOnBothRoads) {
  // partitions == threads: every partition runs to its end; the lowest failure wins over any
  // ceiling, and a ceiling over the sum.
  struct Case {
    std::vector<int> outcome;  // per partition: rows, or -1 ceiling, or -2 failure
    const char* error;
    bool ceiling;
    std::uint64_t rows;
  };
  const Case cases[] = {
      {{3, 4, 5, 6}, nullptr, false, 18},
      {{3, -1, 5, -1}, nullptr, true, 0},
      {{3, -1, -2, -2}, "2", false, 0},
      {{-2, 4, 5, -1}, "0", false, 0},
  };
  for (const std::uint64_t work : {kSmall, kLarge}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "work " << work << " first outcome " << c.outcome[0]);
      std::atomic<std::size_t> ran{0};
      const auto body = [&](std::size_t i) -> RowCount {
        ++ran;
        if (c.outcome[i] == -2) throw std::runtime_error(std::to_string(i));
        if (c.outcome[i] == -1) return RowCount::ceiling_reached();
        return {static_cast<std::uint64_t>(c.outcome[i]), false};
      };
      if (c.error) {
        try {
          (void)phase(4, 4, work, body);
          ADD_FAILURE() << "no failure raised";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), c.error);
        }
      } else {
        const RowCount r = phase(4, 4, work, body);
        EXPECT_EQ(r.ceiling, c.ceiling);
        if (!c.ceiling) {
          EXPECT_EQ(r.rows, c.rows);
        }
      }
      EXPECT_EQ(ran.load(), 4u);
    }
  }
}

TEST(PartitionDispatch, LoopRoadStopsStartingPartitionsAfterACeiling) {
  // partitions != threads: a loop. Run in order on the caller, nothing after the ceiling starts.
  std::vector<std::size_t> order;
  const RowCount r = phase(2, 5, kSmall, [&](std::size_t i) -> RowCount {
    order.push_back(i);
    return i == 2 ? RowCount::ceiling_reached() : RowCount{1, false};
  });
  EXPECT_TRUE(r.ceiling);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
  // On the pool the ceiling is reported too, whatever ran.
  EXPECT_TRUE(phase(2, 5, kLarge, [](std::size_t i) { return i == 2 ? RowCount::ceiling_reached() : RowCount{1, false}; })
                  .ceiling);
  EXPECT_EQ(phase(2, 5, kLarge, [](std::size_t i) { return RowCount{i, false}; }).rows, 10u);
}

TEST(PartitionDispatch, SmallWorkRunsInOrderOnTheCallingThread) {
  runtime::ThreadPool pool(4);
  for (const std::size_t n : {1u, 3u, 4u}) {
    const auto [caller, threads, order] = pool.run([&] {
      std::vector<std::thread::id> ids(n);
      std::vector<std::size_t> seen;
      run_partitions(n, kInlineWork - 1, [&](std::size_t i) {
        ids[i] = std::this_thread::get_id();
        seen.push_back(i);
      });
      return std::make_tuple(std::this_thread::get_id(), ids, seen);
    });
    for (const std::thread::id id : threads) EXPECT_EQ(id, caller);
    std::vector<std::size_t> ascending(n);
    for (std::size_t i = 0; i < n; ++i) ascending[i] = i;
    EXPECT_EQ(order, ascending);
  }
  // The threshold is a strict bound, and a scoped one replaces it.
  EXPECT_TRUE(runs_inline(kInlineWork - 1));
  EXPECT_FALSE(runs_inline(kInlineWork));
  {
    const ScopedInlineWork none(0);
    EXPECT_FALSE(runs_inline(0));
    const ScopedInlineWork all(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(runs_inline(kLarge));
  }
  EXPECT_TRUE(runs_inline(kInlineWork - 1));
}

}  // namespace
}  // namespace tarvex::engine
