/* Builds the truncator plug-in with DEPENDS 3 and batch, create, destroy switches. */
#define DEPENDS 3
#define WITH_BATCH
#define WITH_CREATE
#define WITH_DESTROY
#include "truncator_plugin.inc"
