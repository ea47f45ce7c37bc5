#define OMIT_FACTOR
#include "noise_plugin.inc"
