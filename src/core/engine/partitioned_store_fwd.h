#pragma once
/// The engine's store and its partitions by name only, for declarations that take or hand back a
/// store without reaching into it (core/engine/partitioned_store.h defines them).

#include <cstddef>

namespace tarvex::engine {

template <class C, std::size_t W>
struct Partition;

template <class C, std::size_t W>
class PartitionedStore;

}  // namespace tarvex::engine
