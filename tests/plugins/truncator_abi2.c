/* Builds the shared truncator plug-in source with ABI_VERSION defined as 2. */
#define ABI_VERSION 2
#include "truncator_plugin.inc"
