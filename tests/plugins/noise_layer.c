/* Builds the shared noise plug-in source with DEPENDS defined as 2. */
#define DEPENDS 2
#include "noise_plugin.inc"
