#include "core/runtime/pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "forked_child_test.h"

namespace tarvex::runtime {
namespace {

struct Boom : std::runtime_error {
  explicit Boom(int i) : std::runtime_error("boom"), index(i) {}
  int index;
};

TEST(ThreadPool, ThreadCounts) {
  EXPECT_EQ(ThreadPool::resolve_threads(0), ThreadPool::default_threads());
  EXPECT_GE(ThreadPool::default_threads(), 1u);
  EXPECT_EQ(ThreadPool::resolve_threads(1), 1u);
  EXPECT_EQ(ThreadPool::resolve_threads(100000), 65535u);
  ThreadPool pool(3);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(ThreadPool, DefaultCountIsTheCpusTheProcessMayRunOn) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(ThreadPool::default_threads(), static_cast<std::size_t>(CPU_COUNT(&mask)));
  // Narrowed to one CPU, as taskset or a batch scheduler would.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(ThreadPool::default_threads(), 1u);
    EXPECT_EQ(ThreadPool(0).threads(), 1u);
  }).join();
}

TEST(ThreadPool, CurrentPoolIsThreadLocal) {
  EXPECT_EQ(ThreadPool::current_worker_pool(), nullptr);
  EXPECT_EQ(&ThreadPool::current(), &ThreadPool::global());
  EXPECT_EQ(ThreadPool::current_threads(), ThreadPool::global().threads());
  EXPECT_EQ(ThreadPool::global().threads(), ThreadPool::default_threads());

  ThreadPool a(3), b(2);
  a.run([&] {
    EXPECT_EQ(ThreadPool::current_worker_pool(), &a);
    EXPECT_EQ(ThreadPool::current_threads(), 3u);
    EXPECT_TRUE(a.owns_current_thread());
    b.run([&] {
      EXPECT_EQ(ThreadPool::current_worker_pool(), &b);
      EXPECT_EQ(ThreadPool::current_threads(), 2u);
      EXPECT_FALSE(a.owns_current_thread());
    });
    EXPECT_EQ(ThreadPool::current_threads(), 3u);
  });
  EXPECT_EQ(ThreadPool::current_worker_pool(), nullptr);
}

TEST(ThreadPool, RunReturnsValueAndRunsInlineOnOwnWorker) {
  ThreadPool pool(2);
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(pool.run([] { return 42; }), 42);
  pool.run([&] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    const auto worker = std::this_thread::get_id();
    pool.run([&] { EXPECT_EQ(std::this_thread::get_id(), worker); });
  });
  EXPECT_THROW(pool.run([]() -> int { throw Boom(0); }), Boom);
}

/// Back-to-back runs from outside the pool stay with the worker that ran the first, where its
/// caches and heap are: a run's job counts its worker free before its caller wakes.
TEST(ThreadPool, BackToBackRunsStayOnOneWorker) {
  ThreadPool pool(4);
  const auto here = [] { return ThreadPool::current_worker_index(); };
  const std::size_t first = pool.run(here);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(pool.run(here), first) << "run " << i;
}

TEST(ThreadPool, BroadcastRunsOncePerWorkerWithItsIndex) {
  for (std::size_t T : {1u, 2u, 5u}) {
    ThreadPool pool(T);
    // From a thread outside the pool, then from a worker (which runs its own share inline).
    for (bool from_worker : {false, true}) {
      std::vector<std::thread::id> ids(T);
      std::vector<int> hits(T, 0);
      std::thread::id caller;
      auto body = [&] {
        caller = std::this_thread::get_id();
        pool.broadcast([&](std::size_t i) {
          EXPECT_EQ(ThreadPool::current_worker_pool(), &pool);
          EXPECT_EQ(ThreadPool::current_worker_index(), i);
          ids[i] = std::this_thread::get_id();
          ++hits[i];
        });
      };
      if (from_worker) {
        pool.run(body);
      } else {
        body();
      }
      EXPECT_EQ(hits, std::vector<int>(T, 1));
      EXPECT_EQ(std::set<std::thread::id>(ids.begin(), ids.end()).size(), T);
      if (from_worker) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), caller), 1);
      }
    }
    auto squares = pool.broadcast_map([](std::size_t i) { return i * i; });
    ASSERT_EQ(squares.size(), T);
    for (std::size_t i = 0; i < T; ++i) EXPECT_EQ(squares[i], i * i);
  }
}

TEST(ThreadPool, ForEachCoversEveryIndexOnce) {
  struct Case {
    std::size_t threads, n, min_len;
  };
  const Case cases[] = {{1, 0, 1}, {1, 7, 1}, {4, 1, 1}, {4, 3, 1}, {4, 1000, 1}, {4, 1000, 64}, {3, 10, 100}, {8, 4097, 3}};
  for (const Case& c : cases) {
    ThreadPool pool(c.threads);
    for (bool from_worker : {false, true}) {
      std::vector<std::atomic<int>> hits(c.n);
      std::vector<std::size_t> lens;
      std::mutex m;
      auto body = [&] {
        pool.for_each_range(c.n, [&](std::size_t b, std::size_t e) {
          EXPECT_LT(b, e);
          {
            std::lock_guard g(m);
            lens.push_back(e - b);
          }
          for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        }, c.min_len);
      };
      if (from_worker) {
        pool.run(body);
      } else {
        body();
      }
      for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(hits[i].load(), 1) << c.n << " " << i;
      // Every piece but the last one taken is at least min_len long.
      EXPECT_LE(std::count_if(lens.begin(), lens.end(), [&](std::size_t l) { return l < c.min_len; }), 1);
    }
    auto v = pool.map(c.n, [](std::size_t i) { return 3 * i + 1; }, c.min_len);
    ASSERT_EQ(v.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(v[i], 3 * i + 1);
  }
}

/// The halving tree written out directly: the oracle for reduce.
double tree_sum(const std::vector<double>& x, std::size_t b, std::size_t e, std::size_t grain) {
  if (e - b <= grain) {
    double acc = -0.0;
    for (std::size_t i = b; i < e; ++i) acc += x[i];
    return acc;
  }
  const std::size_t mid = b + (e - b) / 2;
  return tree_sum(x, b, mid, grain) + tree_sum(x, mid, e, grain);
}

TEST(ThreadPool, ReduceFollowsTheFixedHalvingTree) {
  // Values spanning many magnitudes, so any other grouping changes the rounding.
  std::vector<double> x(1001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(1.0 + 0.1 * static_cast<double>(i % 7), static_cast<int>(i % 61) - 30) * ((i % 3) ? 1 : -1);
  ThreadPool pool(4);
  for (std::size_t n : {1u, 2u, 3u, 17u, 1001u}) {
    const std::vector<double> part(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t grain : {1u, 4u, 100u}) {
      auto leaf = [&](std::size_t b, std::size_t e) {
        double acc = -0.0;
        for (std::size_t i = b; i < e; ++i) acc += part[i];
        return acc;
      };
      const double expected = tree_sum(part, 0, n, grain);
      for (int rep = 0; rep < 5; ++rep) {
        // Leaves handed out one by one, in runs, or all to one thread: the same tree.
        for (std::size_t run : {1u, 3u, 2000u}) {
          const double got = pool.reduce(n, 0.0, leaf, [](double a, double b) { return a + b; }, grain, run);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << n << " " << grain;
        }
      }
    }
    EXPECT_EQ(pool.sum(n, [&](std::size_t i) { return -0.0 + part[i]; }, -0.0), tree_sum(part, 0, n, 1));
  }
  // A run as long as all leaves keeps a calling worker to itself.
  pool.run([&] {
    const auto me = std::this_thread::get_id();
    const int others = pool.reduce(
        64, 0, [&](std::size_t, std::size_t) { return std::this_thread::get_id() == me ? 0 : 1; },
        [](int a, int b) { return a + b; }, 1, 64);
    EXPECT_EQ(others, 0);
  });
  EXPECT_TRUE(std::signbit(pool.sum(0, [](std::size_t) { return 1.0; }, -0.0)));
  EXPECT_EQ(pool.sum<std::uint64_t>(10, [](std::size_t i) { return i; }), 45u);
}

TEST(ThreadPool, TryForEachStopsHandingOutWork) {
  ThreadPool one(1);
  std::vector<int> seen;
  one.run([&] {
    EXPECT_FALSE(one.try_for_each(10, [&](std::size_t i) {
      seen.push_back(static_cast<int>(i));
      return i != 3;
    }));
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));

  ThreadPool pool(4);
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.try_for_each(100, [&](std::size_t) { return ++ran, true; }));
  EXPECT_EQ(ran.load(), 100);
  ran = 0;
  EXPECT_FALSE(pool.try_for_each(100000, [&](std::size_t i) { return ++ran, i != 0; }));
  EXPECT_LT(ran.load(), 100000);
}

TEST(ThreadPool, ExceptionsAreRethrownAfterAllJobsLowestIndexFirst) {
  ThreadPool pool(5);
  for (bool from_worker : {false, true}) {
    std::atomic<int> finished{0};
    auto body = [&] {
      try {
        pool.broadcast([&](std::size_t i) {
          if (i == 3) throw Boom(3);
          if (i == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            throw Boom(1);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ++finished;
        });
        ADD_FAILURE() << "no exception";
      } catch (const Boom& b) {
        EXPECT_EQ(b.index, 1);
        EXPECT_EQ(finished.load(), 3);  // the others all ran to the end first
      }
    };
    if (from_worker) {
      pool.run(body);
    } else {
      body();
    }
  }
  // Loops: the lowest failing element among those that ran.
  ThreadPool one(1);
  one.run([&] {
    try {
      one.for_each(10, [](std::size_t i) {
        if (i >= 4) throw Boom(static_cast<int>(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const Boom& b) {
      EXPECT_EQ(b.index, 4);
    }
  });
  std::atomic<int> started{0};
  try {
    pool.for_each(1000, [&](std::size_t i) {
      ++started;
      if (i % 100 == 50) throw Boom(static_cast<int>(i));
    });
    ADD_FAILURE() << "no exception";
  } catch (const Boom& b) {
    EXPECT_EQ(b.index % 100, 50);
  }
  // The pool stays usable after failures.
  EXPECT_EQ(pool.sum<std::size_t>(4, [](std::size_t i) { return i; }), 6u);
}

TEST(ThreadPool, NestedCallsFromWorkersDoNotDeadlock) {
  // Two workers, so every level of nesting finds the others busy.
  ThreadPool pool(2);
  std::atomic<int> leaves{0};
  pool.run([&] {
    pool.broadcast([&](std::size_t) {
      pool.for_each(8, [&](std::size_t) {
        pool.broadcast([&](std::size_t) {
          pool.for_each(3, [&](std::size_t) { ++leaves; });
        });
      });
    });
  });
  EXPECT_EQ(leaves.load(), 2 * 8 * 2 * 3);

  // A worker waiting on another pool keeps serving its own: the only worker of `a` waits on `b`,
  // whose job needs `a` again.
  ThreadPool a(1), b(1);
  int value = a.run([&] { return b.run([&] { return a.run([] { return 7; }) + a.sum<int>(3, [](std::size_t i) { return int(i); }); }); });
  EXPECT_EQ(value, 10);

  // Many outside threads sharing one pool at once.
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        total += pool.sum<long>(20, [](std::size_t i) { return long(i); });
        pool.broadcast([&](std::size_t) { ++total; });
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4 * 50 * (190 + 2));
}

TEST(ThreadPool, LoopOnAWorkerDoesNotWaitForBusyWorkers) {
  // A loop called on a worker queues its helpers with the other workers. Here those are busy
  // and serve nothing until the loop is over: the calling worker must run every piece itself
  // and withdraw the helpers, not wait for them.
  ThreadPool pool(4);
  std::atomic<bool> loop_done{false};
  std::atomic<int> hits{0}, waited_out{0};
  pool.broadcast([&](std::size_t i) {
    if (i != 0) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!loop_done.load()) {
        if (std::chrono::steady_clock::now() > give_up) {
          ++waited_out;
          return;
        }
        std::this_thread::yield();
      }
      return;
    }
    pool.for_each(100, [&](std::size_t) { ++hits; });
    loop_done = true;
  });
  EXPECT_EQ(hits.load(), 100);
  EXPECT_EQ(waited_out.load(), 0);
  // The withdrawn helpers left nothing behind: the pool still serves loops and broadcasts.
  EXPECT_EQ(pool.sum<int>(10, [](std::size_t i) { return int(i); }), 45);
}

TEST(ThreadPool, PoolsStartAndStopCleanly) {
  for (int k = 0; k < 20; ++k) {
    auto pool = ThreadPool::create(3);
    std::atomic<int> n{0};
    pool->for_each(10, [&](std::size_t) { ++n; });
    EXPECT_EQ(n.load(), 10);
  }
  // A job may drop the last handle to its own pool.
  auto pool = ThreadPool::create(2);
  std::shared_ptr<ThreadPool> held = pool;
  ThreadPool* raw = pool.get();
  pool.reset();
  std::atomic<bool> done{false};
  std::thread outside([&] {
    raw->run([&] { held.reset(); });
    done = true;
  });
  outside.join();
  EXPECT_TRUE(done.load());
}

using test::succeeds_in_forked_child;

/// Every kind of job a pool takes, checked by its result.
bool pool_works(ThreadPool& pool) {
  std::atomic<std::size_t> seen{0};
  pool.broadcast([&](std::size_t i) { seen += i + 1; });
  const std::size_t T = pool.threads();
  if (seen.load() != T * (T + 1) / 2) return false;
  if (pool.run([] { return 7; }) != 7) return false;
  const auto squares = pool.map(1000, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < squares.size(); ++i)
    if (squares[i] != i * i) return false;
  return pool.sum<std::size_t>(100, [](std::size_t i) { return i; }) == 4950;
}

TEST(ThreadPool, AForkedChildStartsNewWorkersOnFirstUse) {
  if (test::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support starting new threads after a multi-threaded fork";
  ThreadPool pool(3);
  ASSERT_TRUE(pool_works(pool));
  ASSERT_TRUE(pool_works(ThreadPool::global()));
  auto unused = std::make_unique<ThreadPool>(2);
  // Every worker past its start-up: the sanitizers' allocator does not survive a fork that comes
  // while another thread allocates.
  ASSERT_TRUE(pool_works(*unused));
  EXPECT_TRUE(succeeds_in_forked_child([&] {
    if (!pool.orphaned() || !ThreadPool::global().orphaned() || !unused->orphaned()) return false;
    unused.reset();  // dropped without its workers: nothing to stop or join
    // Twice: the second use finds the new workers.
    const bool ok = pool_works(pool) && pool_works(pool) && pool_works(ThreadPool::global()) && !pool.orphaned();
    // A grandchild, forked from the child's new workers, restarts its own.
    const bool grandchild_ok =
        succeeds_in_forked_child([&] { return pool_works(pool) && pool_works(ThreadPool::global()); });
    return ok && grandchild_ok && pool_works(pool);
  }));
  EXPECT_FALSE(pool.orphaned());
  EXPECT_TRUE(pool_works(pool));  // the parent keeps its own workers
}

TEST(ThreadPool, AForkWhileAnotherThreadIsInsideACallLeavesThePoolUsable) {
  if (test::kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not support starting new threads after a multi-threaded fork";
  ThreadPool pool(2);
  std::atomic<std::size_t> inside{0};
  std::atomic<bool> release{false};
  // Jobs that hold both workers (and the caller in its wait) across the fork. The fork waits for
  // both: a worker still starting allocates, and the sanitizers' allocator does not survive a fork
  // that comes while another thread allocates.
  std::thread busy([&] {
    pool.broadcast([&](std::size_t) {
      ++inside;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (inside.load() < pool.threads()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(succeeds_in_forked_child([&] { return pool_works(pool) && pool_works(pool); }));
  release = true;
  busy.join();
  EXPECT_TRUE(pool_works(pool));
}

}  // namespace
}  // namespace tarvex::runtime
