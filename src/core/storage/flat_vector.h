#pragma once
/// A vector of trivially copyable elements whose buffer grows by remapping its pages.
///
/// The engine's big arrays (index rows, coefficients, postings, outboxes) grow by doubling while
/// a run inserts terms. A std::vector copies every element into a fresh block and faults in its
/// pages; here a small block grows in malloc and a large one is a mapping of its own
/// (large_block.h) that mremap moves, so the elements are neither copied nor touched again.
/// Capacities follow std::vector's rules exactly (reserve gives what was asked, growth doubles
/// the size), so every figure computed from a capacity is the same as with std::vector.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/storage/kept_blocks.h"
#include "core/storage/large_block.h"

namespace tarvex::storage {

namespace detail {

/// Whether a block of this many bytes is a large block; the capacity alone decides.
inline bool large(std::size_t bytes) noexcept { return bytes >= kLargeBlockBytes; }

/// Moves a block (null for none) of old_bytes to one of new_bytes, keeping its first used_bytes
/// (at most the smaller of the two): a new small block (kept_blocks.h) and a copy of the used
/// bytes between small blocks (realloc when shrinking), mremap between large ones, one copy
/// between the two kinds. Throws std::bad_alloc, the block intact, when refused.
inline void* resize_block(void* p, std::size_t old_bytes, std::size_t new_bytes, std::size_t used_bytes,
                          std::size_t huge_from = kHugeBlockBytes) {
  void* q;
  if (!large(new_bytes) && !large(old_bytes)) {
    if (new_bytes <= old_bytes) {
      q = std::realloc(p, new_bytes);
      if (q == nullptr) throw std::bad_alloc();
    } else {
      // Not realloc: it grows a block inside the heap that made it, copying under that heap's
      // lock, and a partition's buffers are grown by whichever worker runs it. Blocks made
      // while phases ran on one thread would keep every worker queued on that thread's heap;
      // here the new block comes from the growing thread's own heap.
      q = small_allocate(new_bytes);
      if (q == nullptr) throw std::bad_alloc();
      if (used_bytes != 0) std::memcpy(q, p, std::min(used_bytes, old_bytes));
      small_release(p, old_bytes);
    }
  } else if (large(new_bytes) && large(old_bytes)) {
    q = large_resize(p, old_bytes, new_bytes, huge_from);
  } else {
    q = large(new_bytes) ? large_allocate(new_bytes, huge_from) : small_allocate(new_bytes);
    if (q == nullptr) throw std::bad_alloc();
    if (used_bytes != 0) std::memcpy(q, p, std::min(used_bytes, new_bytes));
    if (large(old_bytes))
      large_release(p, old_bytes, huge_from);
    else
      small_release(p, old_bytes);
  }
  return q;
}

/// Returns a block from resize_block (of `bytes` bytes; null for none).
inline void release_block(void* p, std::size_t bytes, std::size_t huge_from = kHugeBlockBytes) noexcept {
  if (large(bytes))
    large_release(p, bytes, huge_from);
  else
    small_release(p, bytes);
}

}  // namespace detail

/// HugeFrom: the block size from which the buffer asks for huge pages (see large_block.h).
template <class T, std::size_t HugeFrom = detail::kHugeBlockBytes>
class FlatVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  FlatVector() noexcept = default;
  explicit FlatVector(std::size_t n) { resize(n); }
  FlatVector(std::size_t n, const T& value) { assign(n, value); }
  FlatVector(const FlatVector& o) {
    if (o.size_ == 0) return;
    reallocate(o.size_);
    std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
    size_ = o.size_;
  }
  FlatVector(FlatVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  FlatVector& operator=(const FlatVector& o) {
    if (this == &o) return *this;
    if (o.size_ > cap_) {
      FlatVector copy(o);
      swap(copy);
    } else {
      if (o.size_ != 0) std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
      size_ = o.size_;
    }
    return *this;
  }
  FlatVector& operator=(FlatVector&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~FlatVector() { release(); }

  void swap(FlatVector& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  friend bool operator==(const FlatVector& a, const FlatVector& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  /// n elements whose bytes are all zero, in a buffer of exactly n. A large buffer is a fresh
  /// mapping, which the system hands over zeroed: its pages are first touched by the caller.
  static FlatVector zeroed(std::size_t n) {
    FlatVector v;
    if (n == 0) return v;
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n * sizeof(T);
    void* p = detail::large(bytes) ? detail::large_allocate(bytes, HugeFrom) : detail::small_allocate_zeroed(bytes);
    if (p == nullptr) throw std::bad_alloc();
    v.data_ = static_cast<T*>(p);
    v.size_ = v.cap_ = n;
    return v;
  }

  void clear() noexcept { size_ = 0; }

  /// Capacity exactly n when n exceeds it; otherwise nothing changes.
  void reserve(std::size_t n) {
    if (n > cap_) reallocate(n);
  }

  /// Grows to max(n, 2·size) when n exceeds the capacity; new elements are value-initialised.
  void resize(std::size_t n) {
    if (n > cap_) reallocate(grown(n));
    if (n > size_) {
      if constexpr (std::is_arithmetic_v<T>)
        std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
      else
        for (std::size_t i = size_; i < n; ++i) data_[i] = T();
    }
    size_ = n;
  }

  void resize(std::size_t n, const T& value) {
    const T v = value;
    if (n > cap_) reallocate(grown(n));
    for (std::size_t i = size_; i < n; ++i) data_[i] = v;
    size_ = n;
  }

  /// n copies of value; a buffer too small is replaced by one of exactly n.
  void assign(std::size_t n, const T& value) {
    const T v = value;
    if (n > cap_) {
      release();
      data_ = nullptr;
      size_ = cap_ = 0;
      reallocate(n);
    }
    std::fill_n(data_, n, v);
    size_ = n;
  }

  [[gnu::always_inline]] void push_back(const T& value) {
    if (size_ == cap_) [[unlikely]] {
      grow_and_push(value);
      return;
    }
    data_[size_++] = value;
  }

  /// Appends T(args...) built in its place, field by field: a temporary assembled on the stack
  /// and copied in wide loads made the hot loops wait for its narrow stores. The arguments
  /// must not refer into this vector, which may move.
  template <class... Args>
  [[gnu::always_inline]] T& emplace_back(Args&&... args) {
    if (size_ == cap_) [[unlikely]] grow_for_one();
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }

 private:
  std::size_t grown(std::size_t n) const noexcept { return std::max(n, 2 * size_); }

  /// push_back's growth, out of line so that the append itself inlines into hot loops.
  [[gnu::noinline]] void grow_and_push(const T& value) {
    // value may live in this buffer, which the growth moves.
    const T v = value;
    reallocate(size_ == 0 ? 1 : 2 * size_);
    data_[size_++] = v;
  }

  /// emplace_back's growth, out of line for the same reason as grow_and_push.
  [[gnu::noinline]] void grow_for_one() { reallocate(size_ == 0 ? 1 : 2 * size_); }

  void reallocate(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(detail::resize_block(data_, cap_ * sizeof(T), n * sizeof(T), size_ * sizeof(T), HugeFrom));
    cap_ = n;
  }

  void release() noexcept { detail::release_block(data_, cap_ * sizeof(T), HugeFrom); }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

/// The engine's array type: a FlatVector where the element allows it, a std::vector otherwise
/// (symbolic coefficients own expression nodes).
template <class T, std::size_t HugeFrom = detail::kHugeBlockBytes>
using EngineVector = std::conditional_t<std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                                            (alignof(T) <= alignof(std::max_align_t)),
                                        FlatVector<T, HugeFrom>, std::vector<T>>;

}  // namespace tarvex::storage
