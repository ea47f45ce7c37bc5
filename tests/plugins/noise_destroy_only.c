#define WITH_DESTROY
#include "noise_plugin.inc"
