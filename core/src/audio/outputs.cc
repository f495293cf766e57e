// The real outputs on Linux: a PulseAudio (or PipeWire) stream, else SDL's default device.
// Windows has its own factory beside its output (wasapi_output.cc); CMake picks one of the two.
#include "outputs.h"

namespace velmora::audio {

OutputFactory output_factory() {
  return [](const OutputRequest& request) -> Result<std::unique_ptr<AudioOutput>> {
    auto pulse = open_pulse_output(request);
    if (auto* output = std::get_if<std::unique_ptr<AudioOutput>>(&pulse)) return std::move(*output);
    const auto& failure = std::get<OpenFailure>(pulse);
    // Only where no sound server listens at all: a server that fails or hangs would be reached
    // through SDL just the same, and the user should read its own reason.
    if (failure.no_server && request.name.empty()) {
      auto sdl = open_sdl_output(request);
      if (sdl.ok()) return sdl;
    }
    return failure.error;
  };
}

}  // namespace velmora::audio
