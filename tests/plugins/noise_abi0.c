/* Builds the shared noise plug-in source with ABI_VERSION defined as 0. */
#define ABI_VERSION 0
#include "noise_plugin.inc"
