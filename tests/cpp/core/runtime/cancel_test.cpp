#include "core/runtime/cancel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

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

}  // namespace
}  // namespace tarvex::runtime
