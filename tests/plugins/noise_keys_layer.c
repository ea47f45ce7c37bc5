/* Builds the shared noise plug-in source with DEPENDS defined as 3. */
#define DEPENDS 3
#include "noise_plugin.inc"
