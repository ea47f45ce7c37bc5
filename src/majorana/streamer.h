#pragma once
/// Lazy reading of Majorana term files (the header's unit count is the mode count).

#include "core/io/streamer.h"
#include "majorana/monomial.h"

namespace tarvex::majorana {

using MajoranaTermStreamer = io::TermStreamer<MajoranaMonomial>;

}  // namespace tarvex::majorana
