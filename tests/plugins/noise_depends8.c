/* Builds the shared noise plug-in source with DEPENDS defined as 8. */
#define DEPENDS 8
#include "noise_plugin.inc"
