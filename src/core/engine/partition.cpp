#include "core/engine/partition.h"

#include "core/errors.h"

namespace tarvex {

void RowCount::check() const {
  if (ceiling) throw TermIndexCeilingReached();
}

}  // namespace tarvex
