#define OMIT_ABI
#include "truncator_plugin.inc"
