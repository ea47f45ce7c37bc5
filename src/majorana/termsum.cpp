/*
 * Instantiates the shared term-table template code for the Majorana basis.
 */
#include "majorana/termsum.h"

#include "core/storage/term_table_impl.h"

namespace tarvex::storage {
TARVEX_TERMS_INSTANTIATE(majorana::MajoranaBasis)
}  // namespace tarvex::storage
