#define OMIT_ABI
#include "noise_plugin.inc"
