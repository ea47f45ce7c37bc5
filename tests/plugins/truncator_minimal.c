#include "truncator_plugin.inc"
