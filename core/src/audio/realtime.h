// Real-time scheduling for the threads that keep the sound going.
//
// On a laptop that also runs a sheet-music viewer, a browser and a video call, a thread at normal
// priority can be kept off the processor long enough for the output to run dry. Where the system
// grants it, the output's thread and the decoders run with a low real-time priority (below the
// sound server's own); where it does not, they stay as they are and the output keeps a larger
// buffer instead.
#pragma once

namespace velmora::audio {

enum class RealtimeRole {
  Output,  // the thread that hands sound to the sound server
  Feeder,  // a voice's decoder, a second ahead of the output
};

// Raises the calling thread's scheduling for `role`. Returns whether the system granted it;
// nothing changes when it did not. Children forked later do not inherit it.
bool raise_this_thread_priority(RealtimeRole role);

}  // namespace velmora::audio
