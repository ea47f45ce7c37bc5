/*
 * Explicitly instantiates compile for the Majorana algebra at every width from 1 to 64, so other
 * translation units can link against it.
 */
#include "surrogate/compile.h"
#include "majorana/algebra.h"

namespace tarvex::surrogate {

#define TARVEX_COMPILE(W) \
  template CompiledTerms compile<majorana::MajoranaAlgebra, W>(SymbolicStore<W>&, std::size_t, std::span<const std::uint64_t>);

TARVEX_COMPILE(1)
TARVEX_COMPILE(2)
TARVEX_COMPILE(4)
TARVEX_COMPILE(8)
TARVEX_COMPILE(16)
TARVEX_COMPILE(32)
TARVEX_COMPILE(64)

#undef TARVEX_COMPILE

}  // namespace tarvex::surrogate
