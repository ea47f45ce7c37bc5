/* Builds the truncator plug-in source with DEPENDS 2 and WITH_BATCH set. */
#define DEPENDS 2
#define WITH_BATCH
#include "truncator_plugin.inc"
