// Real-time scheduling for the threads that keep the sound going: the platform seam's
// (velmora/platform.h), under the names the audio code has always used.
#pragma once

#include "velmora/platform.h"

namespace velmora::audio {

using platform::raise_this_thread_priority;
using platform::RealtimeRole;

}  // namespace velmora::audio
