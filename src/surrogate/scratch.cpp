/*
 * Lends out reusable batch buffer sets under a mutex. `take` hands over a resting set, or makes a
 * new one, inside a `Lease`, and the lease's destructor returns it through `put_back`. A
 * process-wide byte count covers every set resting on any shelf.
 */
#include "surrogate/scratch.h"

#include <atomic>
#include <utility>

#include "core/runtime/fork_guard.h"

namespace tarvex::surrogate {

namespace {
// Sum of `bytes()` over resting sets: added in `put_back`, subtracted in `take` and `release_all`.
std::atomic<std::size_t> g_resting_bytes{0};
}  // namespace

ScratchShelf::Lease::~Lease() { shelf_.put_back(std::move(scratch_)); }

ScratchShelf::ScratchShelf(ScratchShelf&& o) noexcept {
  std::lock_guard<std::mutex> lock(o.mutex_);
  resting_ = std::move(o.resting_);
  made_ = std::exchange(o.made_, 0);
}

ScratchShelf& ScratchShelf::operator=(ScratchShelf&& o) noexcept {
  if (this == &o) return *this;
  // Locks both shelves together; `release_all` first removes this shelf's resting bytes from the
  // global count.
  std::scoped_lock lock(mutex_, o.mutex_);
  release_all();
  resting_ = std::move(o.resting_);
  made_ = std::exchange(o.made_, 0);
  return *this;
}

ScratchShelf::~ScratchShelf() { release_all(); }

void ScratchShelf::release_all() noexcept {
  for (const auto& s : resting_) g_resting_bytes.fetch_sub(s->bytes(), std::memory_order_relaxed);
  resting_.clear();
  resting_.shrink_to_fit();
  made_ = 0;
}

ScratchShelf::Lease ScratchShelf::take() {
  const runtime::NoForkSection no_fork;
  std::lock_guard<std::mutex> lock(mutex_);
  if (resting_.empty()) {
    // Room for every set made so far, so the noexcept `put_back` never reallocates.
    resting_.reserve(made_ + 1);
    auto fresh = std::make_unique<BatchScratch>();
    ++made_;
    return Lease(*this, std::move(fresh));
  }
  std::unique_ptr<BatchScratch> s = std::move(resting_.back());
  resting_.pop_back();
  // Uses the set's current capacities, the same ones `put_back` counted.
  g_resting_bytes.fetch_sub(s->bytes(), std::memory_order_relaxed);
  return Lease(*this, std::move(s));
}

void ScratchShelf::put_back(std::unique_ptr<BatchScratch> scratch) noexcept {
  const runtime::NoForkSection no_fork;
  std::lock_guard<std::mutex> lock(mutex_);
  g_resting_bytes.fetch_add(scratch->bytes(), std::memory_order_relaxed);
  resting_.push_back(std::move(scratch));
}

std::size_t ScratchShelf::resting_bytes() noexcept { return g_resting_bytes.load(std::memory_order_relaxed); }

}  // namespace tarvex::surrogate
