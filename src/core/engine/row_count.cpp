/*
 * Turns a RowCount that reports the row-id ceiling into a thrown TermIndexCeilingReached.
 */
#include "core/engine/row_count.h"

#include "core/errors.h"

namespace tarvex::engine {

void RowCount::check() const {
  if (ceiling) throw TermIndexCeilingReached();
}

}  // namespace tarvex::engine
