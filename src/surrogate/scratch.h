#pragma once
/// The buffers a surrogate model evaluates its batches in. A model keeps them on its own shelf:
/// a piece of a batch takes a set, runs, and puts it back, so later batches reuse the
/// reservations (no allocation once warm), and as many sets exist as pieces ever ran at once.
/// Nothing stays behind on the pool's threads: dropping the model frees every set.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvex::surrogate {

/// The buffers of one running piece of a batch.
struct BatchScratch {
  std::vector<double> trig;
  std::vector<double> values;
  std::vector<double> lanes;

  /// Bytes reserved by the three buffers.
  std::size_t bytes() const noexcept { return 8 * (trig.capacity() + values.capacity() + lanes.capacity()); }
};

class ScratchShelf {
 public:
  /// A set of buffers on loan; it goes back to its shelf when the lease ends.
  class Lease {
   public:
    Lease(Lease&&) = delete;
    ~Lease();
    BatchScratch& operator*() const noexcept { return *scratch_; }
    BatchScratch* operator->() const noexcept { return scratch_.get(); }

   private:
    friend class ScratchShelf;
    Lease(ScratchShelf& shelf, std::unique_ptr<BatchScratch> scratch) noexcept
        : shelf_(shelf), scratch_(std::move(scratch)) {}
    ScratchShelf& shelf_;
    std::unique_ptr<BatchScratch> scratch_;
  };

  ScratchShelf() = default;
  /// Takes o's resting sets (none may be on loan).
  ScratchShelf(ScratchShelf&& o) noexcept;
  ScratchShelf& operator=(ScratchShelf&& o) noexcept;
  ~ScratchShelf();

  /// A resting set, or a new empty one when all are on loan.
  Lease take();

  /// Bytes reserved by the sets resting on every shelf of the process.
  static std::size_t resting_bytes() noexcept;

 private:
  void put_back(std::unique_ptr<BatchScratch> scratch) noexcept;
  void release_all() noexcept;

  std::mutex mutex_;
  /// Reserved for every set this shelf made, so putting one back never allocates.
  std::vector<std::unique_ptr<BatchScratch>> resting_;
  std::size_t made_ = 0;
};

}  // namespace tarvex::surrogate
