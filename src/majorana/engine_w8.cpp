/*
 * Instantiates the shared engine entry for Majorana traits at width 8.
 */
#include "core/engine/entry_impl.h"
#include "majorana/engine.h"

TARVEX_ENGINE_ENTRY_WIDTH(tarvex::majorana::MajoranaEngineTraits, 8)
