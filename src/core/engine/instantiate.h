#pragma once
/// The bodies of the store's templates, for the files that instantiate the engine (generated at
/// build time from the list in cmake/instances.cmake, a few widths each, so they compile in
/// parallel).

#include "core/engine/exchange.h"
#include "core/engine/noise_scale.h"
#include "core/engine/partition_impl.h"
#include "core/engine/partitioned_store_impl.h"
#include "core/engine/scan.h"
#include "core/engine/sweep.h"
