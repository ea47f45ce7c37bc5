/* Builds the shared truncator plug-in source with DEPENDS defined as 4. */
#define DEPENDS 4
#include "truncator_plugin.inc"
