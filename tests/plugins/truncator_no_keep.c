#define OMIT_KEEP
#include "truncator_plugin.inc"
