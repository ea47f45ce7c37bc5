/* Builds the noise plug-in with DEPENDS 1 and batch, create, destroy switches. */
#define DEPENDS 1
#define WITH_BATCH
#define WITH_CREATE
#define WITH_DESTROY
#include "noise_plugin.inc"
