/// The store's algebra-free members for symbolic coefficients. Listed member by member: the
/// numerical read-outs (magnitudes below a threshold) have no meaning for an expression.

#include "surrogate/symbolic_store.h"

#include "core/engine/partitioned_store_impl.h"
#include "core/engine/sweep.h"
#include "core/engine/partition_impl.h"

namespace tarvex::engine {

// Explicitly instantiates, for one word width W, the Partition type and only the listed
// PartitionedStore members with SymbolicCoeff coefficients, taking their definitions from the
// included _impl headers. symbolic_store.h includes only the forward declarations, so code using
// SymbolicStore does not see these definitions and links against the instances made here. A member
// called on SymbolicStore but missing from this list must be instantiated in some other file.
#define TARVEX_SYMBOLIC_STORE(W)                                                                                      \
  template struct Partition<surrogate::SymbolicCoeff, W>;                                       \
  template PartitionedStore<surrogate::SymbolicCoeff, W>::PartitionedStore(std::size_t,            \
                                                                                             std::size_t, std::size_t); \
  template RowCount PartitionedStore<surrogate::SymbolicCoeff, W>::add(const algebra::BasisString<W>&,         \
                                                                                       surrogate::SymbolicCoeff);     \
  template void PartitionedStore<surrogate::SymbolicCoeff, W>::widen_inline_positions();             \
  template std::uint64_t PartitionedStore<surrogate::SymbolicCoeff, W>::sparse_key_bytes()            \
      const noexcept;                                                                                                 \
  template PhaseStats PartitionedStore<surrogate::SymbolicCoeff, W>::phase_stats(std::uint64_t) const; \
  template RowCount PartitionedStore<surrogate::SymbolicCoeff, W>::retain(                           \
      Partition<surrogate::SymbolicCoeff, W>::Keep);

// One expansion per word width, the powers of two from 1 to 64. Any other W has no instances of
// these members here.
TARVEX_SYMBOLIC_STORE(1)
TARVEX_SYMBOLIC_STORE(2)
TARVEX_SYMBOLIC_STORE(4)
TARVEX_SYMBOLIC_STORE(8)
TARVEX_SYMBOLIC_STORE(16)
TARVEX_SYMBOLIC_STORE(32)
TARVEX_SYMBOLIC_STORE(64)

#undef TARVEX_SYMBOLIC_STORE

}  // namespace tarvex::engine
