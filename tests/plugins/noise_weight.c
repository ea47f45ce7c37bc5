#define WITH_CREATE
#define WITH_DESTROY
#include "noise_plugin.inc"
