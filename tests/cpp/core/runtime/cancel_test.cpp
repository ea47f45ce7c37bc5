#include "core/runtime/cancel.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/runtime/stop_switch.h"

namespace tarvex::runtime {
namespace {

/// One 4 KiB element owning a heap value, so a moved-from or destroyed element shows.
struct Held {
  std::unique_ptr<std::uint64_t> id;
  std::array<std::uint8_t, 4088> pad{};
};

std::vector<Held> numbered(std::size_t n) {
  std::vector<Held> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i].id = std::make_unique<std::uint64_t>(i);
  return v;
}

bool holds_first(const std::vector<Held>& v, std::size_t n) {
  if (v.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!v[i].id || *v[i].id != i) return false;
  return true;
}

TEST(InPieces, AStopComesBetweenPiecesNeverBeforeTheFirst) {
  // Every call runs with its call already cancelled: it stops at its first safe point.
  CancelToken token;
  token.cancel();
  const CancelScope scope(&token, nullptr);
  const std::size_t piece = kPieceElements<Held>;

  // Growing three pieces' worth stops after moving the first; the elements come back.
  std::vector<Held> v = numbered(3 * piece);
  const std::size_t cap = v.capacity();
  EXPECT_THROW(reserve_in_pieces(v, 2 * cap, piece), Cancelled);
  EXPECT_TRUE(holds_first(v, 3 * piece));
  EXPECT_EQ(v.capacity(), cap);

  // Releasing them stops after destroying the last piece; the rest stay whole.
  EXPECT_THROW(release_in_pieces(v, piece), Cancelled);
  EXPECT_TRUE(holds_first(v, 2 * piece));

  // One piece's worth makes no check.
  std::vector<Held> one = numbered(piece);
  reserve_in_pieces(one, 2 * piece, piece);
  EXPECT_TRUE(holds_first(one, piece));
  EXPECT_GE(one.capacity(), 2 * piece);
  release_in_pieces(one, piece);
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(one.capacity(), 0u);
}

TEST(StopSwitch, StopsTheCallAtTheNthSafePointItReaches) {
  struct Off {
    ~Off() { stop_switch::disarm(); }
  } off;
  CancelToken token;
  stop_switch::arm(3, 0);
  checkpoint();  // outside a call: no safe point of a call that can stop
  {
    const CancelScope scope(&token, nullptr);
    checkpoint();
    checkpoint();
    {
      // A call made from inside another one belongs to no call that can stop.
      const OutsideCancelScope outside;
      EXPECT_EQ(current_cancel_token(), nullptr);
      checkpoint();
    }
    EXPECT_EQ(current_cancel_token(), &token);
    EXPECT_EQ(stop_switch::read().acted_ns, -1);
    EXPECT_THROW(checkpoint(), Cancelled);
    EXPECT_TRUE(token.cancelled());
  }
  const stop_switch::Reading r = stop_switch::read();
  EXPECT_EQ(r.reached, 3u);
  EXPECT_GT(r.acted_ns, 0);

  // Counting only: every safe point is counted, none stops.
  CancelToken other;
  stop_switch::arm(0, 0);
  {
    const CancelScope scope(&other, nullptr);
    for (int i = 0; i < 5; ++i) checkpoint();
  }
  EXPECT_FALSE(other.cancelled());
  EXPECT_EQ(stop_switch::read().reached, 5u);
  EXPECT_EQ(stop_switch::read().acted_ns, -1);
}

std::atomic<int> g_signals{0};

TEST(StopSwitch, CanSendASignalInsteadOfStopping) {
  struct Off {
    ~Off() { stop_switch::disarm(); }
  } off;
  struct sigaction on{}, old{};
  on.sa_handler = [](int) { g_signals.fetch_add(1); };
  sigemptyset(&on.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &on, &old), 0);
  CancelToken token;
  stop_switch::arm(2, SIGUSR2);
  {
    const CancelScope scope(&token, nullptr);
    checkpoint();
    checkpoint();  // the signal is the caller's to handle: the call goes on
    checkpoint();
  }
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_FALSE(token.cancelled());
  EXPECT_EQ(stop_switch::read().reached, 3u);
}

}  // namespace
}  // namespace tarvex::runtime
