#pragma once
/// Explicit instantiation of the engine for one (coefficient, width) and one algebra. Each
/// instantiation file names a few combinations, so the engine builds in parallel. The macros
/// are used inside namespace tarvex.

#include "core/engine/exchange.h"
#include "core/engine/noise_scale.h"
#include "core/engine/partitioned_store_impl.h"
#include "core/engine/scan.h"
#include "core/engine/sweep.h"
#include "core/engine/partition_impl.h"

/// The store itself, independent of the algebra.
#define TARVEX_ENGINE_INSTANTIATE_STORE(C, W)                                                                         \
  template struct engine::Partition<C, W>;                                                               \
  template class PartitionedStore<C, W>;

/// The rotation step of the store with the algebra A, for every coefficient type.
#define TARVEX_ENGINE_INSTANTIATE_ROTATION(C, W, A)                                                                   \
  template void PartitionedStore<C, W>::apply_rotation<A>(                                            \
      const A::Context<W>&, double);                                                                                  \
  template void PartitionedStore<C, W>::scan_phase<A>(                                                \
      const A::Context<W>&, CoeffTraits<C>::Angle, const EmitCutoff&);                                                \
  template RowCount PartitionedStore<C, W>::absorb_exchange<A>(                                       \
      const Outboxes<C, W>&, std::size_t, std::atomic<std::uint64_t>&, const A::Context<W>*,                          \
      Outboxes<C, W>*);                                                                                               \
  template RowCount PartitionedStore<C, W>::general_rotation<A>(                                      \
      const A::Context<W>&, CoeffTraits<C>::Angle, const EmitCutoff&);

/// Every operation of the numerical store that reaches the algebra A.
#define TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, W, A)                                                                    \
  TARVEX_ENGINE_INSTANTIATE_ROTATION(C, W, A)                                                                         \
  template RowCount PartitionedStore<C, W>::load_initial<A>(                                          \
      std::span<const std::pair<algebra::BasisString<W>, double>>, const EmitCutoff&);                                         \
  template RowCount PartitionedStore<C, W>::reclaim<A>(                                               \
      const EmitCutoff&);                                                                                             \
  template void PartitionedStore<C, W>::scale_by_weight<A>(                                           \
      std::span<const double>);                                                                                       \
  template void PartitionedStore<C, W>::scale_by_key<A>(                                              \
      const policy::NoiseKernel&, std::uint32_t, std::uint32_t);                                                              \
  template void PartitionedStore<C, W>::apply_noise<A>(                                               \
      const policy::ResolvedNoise&, std::vector<double>&, std::uint32_t, std::uint32_t);                                      \
  template double PartitionedStore<C, W>::expectation<A>(                                             \
      std::span<const std::uint64_t>) const;

/// The widths up to 4 words and the wider ones, so each algebra and coefficient type builds in
/// two translation units of similar size.
#define TARVEX_ENGINE_INSTANTIATE_NARROW(C, A) \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 1, A)   \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 2, A)   \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 4, A)
#define TARVEX_ENGINE_INSTANTIATE_WIDE(C, A)  \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 8, A)  \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 16, A) \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 32, A) \
  TARVEX_ENGINE_INSTANTIATE_ALGEBRA(C, 64, A)
