/*
 * Defines the row-count check that throws once the ceiling is reached.
 */
#include "core/engine/partition.h"

#include "core/errors.h"

namespace tarvex::engine {

void RowCount::check() const {
  if (ceiling) throw TermIndexCeilingReached();
}

}  // namespace tarvex::engine
