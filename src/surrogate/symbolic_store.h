#pragma once
/// The engine's partitioned term store with symbolic coefficients, one instance per word width.
/// Only the algebra-free parts of the store are compiled for it (surrogate/instances/store.cpp.in);
/// the symbolic rotation scan and exchange bring their own instances.

#include <cstddef>

#include "core/engine/partitioned_store_fwd.h"
#include "surrogate/symcoeff.h"

namespace tarvex::surrogate {

template <std::size_t W>
using SymbolicStore = engine::PartitionedStore<SymbolicCoeff, W>;

}  // namespace tarvex::surrogate
