// The Linux outputs behind output_factory() (outputs.cc), private to the audio player.
#pragma once

#include <memory>
#include <variant>

#include "velmora/app_error.h"
#include "velmora/audio/audio_output.h"

namespace velmora::audio {

// What an open failed on, so that the factory knows whether another output may serve.
struct OpenFailure {
  AppError error;
  bool no_server = false;  // nothing listens at all (as opposed to a server that fails or hangs)
};

// A stream on a PulseAudio (or PipeWire) server, through the native client library.
std::variant<std::unique_ptr<AudioOutput>, OpenFailure> open_pulse_output(const OutputRequest& request);

// SDL's default device, where no sound server runs.
Result<std::unique_ptr<AudioOutput>> open_sdl_output(const OutputRequest& request);

}  // namespace velmora::audio
