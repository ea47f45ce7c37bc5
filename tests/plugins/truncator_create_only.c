#define WITH_CREATE
#include "truncator_plugin.inc"
