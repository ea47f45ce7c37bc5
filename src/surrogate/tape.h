#pragma once
/// The compiled form of symbolic coefficients: a flat tape of operations, one per distinct
/// expression node, where operation i computes slot i from earlier slots only, so one forward
/// pass evaluates every coefficient for a parameter assignment.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/runtime/pool.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

/// The slot of a zero coefficient: such a term contributes nothing.
inline constexpr std::uint64_t kZeroSlot = ~std::uint64_t{0};

/// One tape operation. `tag` is the NodeKind; a and b hold slots or, for Const and Scale, the
/// bits of a 64-bit float (Const: a = constant; Scale: a = factor, b = child's slot; Add:
/// a, b = slots; Cos/Sin: param, a = child's slot). Unused fields are zero.
struct CompiledOp {
  std::uint32_t tag = 0;
  std::uint32_t param = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  static CompiledOp constant(double c) noexcept { return {0, 0, std::bit_cast<std::uint64_t>(c), 0}; }
  static CompiledOp add(std::uint64_t a, std::uint64_t b) noexcept { return {1, 0, a, b}; }
  static CompiledOp scale(double f, std::uint64_t b) noexcept { return {2, 0, std::bit_cast<std::uint64_t>(f), b}; }
  static CompiledOp cos(std::uint32_t p, std::uint64_t a) noexcept { return {3, p, a, 0}; }
  static CompiledOp sin(std::uint32_t p, std::uint64_t a) noexcept { return {4, p, a, 0}; }

  NodeKind kind() const noexcept { return static_cast<NodeKind>(tag); }
  /// The constant of a Const, the factor of a Scale.
  double value() const noexcept { return std::bit_cast<double>(a); }
  friend bool operator==(const CompiledOp&, const CompiledOp&) = default;
};

/// One compiled term: its coefficient is sign × slot's value (sign ±1.0; kZeroSlot for zero).
struct SurrogateTerm {
  double sign = 1.0;
  std::uint64_t slot = kZeroSlot;
  friend bool operator==(const SurrogateTerm&, const SurrogateTerm&) = default;
};

struct CompiledCoeff {
  std::vector<CompiledOp> ops;

  std::size_t size() const noexcept { return ops.size(); }

  /// Fills scratch (resized to the tape length) with every slot's value. trig holds cos θ_p at
  /// 2p and sin θ_p at 2p + 1 for every parameter the tape reads (see params_needed).
  void evaluate_into(std::span<const double> trig, std::vector<double>& scratch) const;

  /// True when every tag is known and every slot operand names an earlier operation.
  bool well_formed() const noexcept;
  /// One more than the largest parameter index of a Cos or Sin; 0 for a tape without them.
  std::uint64_t params_needed() const noexcept;

  /// Joins shard tapes in order, shifting each shard's slot operands by its offset (the index
  /// at which it begins in the joined tape). Returns the tape and the offsets.
  static std::pair<CompiledCoeff, std::vector<std::uint64_t>> merge_shards(std::vector<CompiledCoeff> shards);
  /// Appends tapes whose operands are already global (the decoded blocks of a file).
  static CompiledCoeff concat(std::vector<CompiledCoeff> parts);

  /// The file encoding of operations [begin, end): their count (u64), then per operation its
  /// tag byte and the fields the tag uses, little-endian.
  std::vector<std::uint8_t> encode_ops(std::size_t begin, std::size_t end) const;

  /// The tape cut into max(⌈n / threads⌉, 1)-operation chunks, each encoded and handed to
  /// block(bytes) on the calling thread's pool; the results in chunk order. The first failing
  /// chunk's exception is raised.
  template <class F>
  auto serialize_shards_with(std::size_t threads, F&& block) const {
    const std::size_t n = ops.size();
    const std::size_t c = block_length(n, threads);
    const std::size_t k = (n + c - 1) / c;
    return runtime::ThreadPool::current().map(k, [&](std::size_t i) {
      const std::vector<std::uint8_t> bytes = encode_ops(i * c, std::min(n, (i + 1) * c));
      return block(std::span<const std::uint8_t>(bytes));
    });
  }

  /// Items per block when n items are cut for `threads` workers: max(⌈n / threads⌉, 1).
  static std::size_t block_length(std::size_t n, std::size_t threads) noexcept {
    const std::size_t t = std::max<std::size_t>(threads, 1);
    return std::max<std::size_t>(n / t + (n % t != 0 ? 1 : 0), 1);
  }
};

/// A batch compiled into one tape, with each input's root slot (kZeroSlot for a zero one).
struct CompiledBatch {
  CompiledCoeff tape;
  std::vector<std::uint64_t> roots;
};

/// Compiles a batch of coefficients (consumed and released), one operation per distinct node
/// (identity, not structure), each placed after all its descendants.
CompiledBatch compile_batch(std::vector<SymbolicCoeff> batch);

}  // namespace tarvex::surrogate
