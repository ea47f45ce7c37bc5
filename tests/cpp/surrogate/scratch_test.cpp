#include "surrogate/scratch.h"

#include <gtest/gtest.h>

#include <utility>

namespace tarvex::surrogate {
namespace {

TEST(ScratchShelf, LendsRestingBuffersBeforeMakingNewOnes) {
  const std::size_t base = ScratchShelf::resting_bytes();
  ScratchShelf shelf;
  const BatchScratch* first = nullptr;
  {
    const ScratchShelf::Lease a = shelf.take();
    a->values.resize(100);
    first = &*a;
    // A second piece running meanwhile gets its own set.
    const ScratchShelf::Lease b = shelf.take();
    EXPECT_NE(&*b, first);
    b->trig.resize(10);
    EXPECT_EQ(ScratchShelf::resting_bytes(), base);
  }
  EXPECT_EQ(ScratchShelf::resting_bytes(), base + 8 * 110);
  {
    // Reserved buffers come back with their reservations; no set is made while one rests.
    const ScratchShelf::Lease c = shelf.take();
    EXPECT_TRUE(&*c == first || c->trig.capacity() == 10);
    const ScratchShelf::Lease d = shelf.take();
    EXPECT_EQ(c->values.capacity() + d->values.capacity(), 100u);
    EXPECT_EQ(ScratchShelf::resting_bytes(), base);
  }
  // Moving a shelf moves its sets; dropping it frees them.
  ScratchShelf moved = std::move(shelf);
  EXPECT_EQ(ScratchShelf::resting_bytes(), base + 8 * 110);
  moved = ScratchShelf();
  EXPECT_EQ(ScratchShelf::resting_bytes(), base);
}

}  // namespace
}  // namespace tarvex::surrogate
