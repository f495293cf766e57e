// SDL's default device: the output where no PulseAudio-compatible sound server runs (a system
// with plain ALSA, or another operating system). SDL calls the renderer once per device period
// on its own thread.
//
// It offers less than a sound server's stream: SDL keeps feeding a paused device with silence,
// and it knows of one output only, the default.
#include <SDL.h>
#include <dlfcn.h>

#include <mutex>

#include "outputs.h"
#include "voice.h"

namespace velmora::audio {

namespace {

constexpr int kPeriodFrames = 512;

// SDL's audio start-up and the opening and closing of devices are not safe from two threads at
// once, and audio threads may overlap: a discarded player's thread can still be closing its
// device while the next player's thread opens one. Never taken by the device callback.
std::mutex& sdl_lock() {
  static std::mutex lock;
  return lock;
}
bool sdl_audio_started = false;  // guarded by sdl_lock(); SDL's audio is started once per process

// ALSA prints its own errors to standard error ("ALSA lib confmisc.c:855:(parse_card) cannot
// find card '0'", eight lines and more) each time SDL tries it and finds no device, which is
// every reopen attempt while no sound server runs. Velmora says why the output is missing in its
// own words (the audio thread's "Cannot open audio output: {}"), once; ALSA's standard way to
// keep quiet is an error handler of the program's own, set with snd_lib_error_set_handler().
// ALSA is reached through the dynamic loader rather than linked: SDL links it or loads it
// itself (as the build of SDL chose), both reach the same library, and where there is no ALSA at
// all there is nothing to quiet. The library stays loaded for the process, so the handler stays.
extern "C" {
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format, ...);
static void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
}

// Under sdl_lock(), before SDL's audio starts.
void quiet_alsa() {
  static bool done = false;
  if (done) return;
  done = true;
  void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL);
  if (alsa == nullptr) return;
  using SetHandler = int (*)(AlsaErrorHandler);
  if (auto set_handler = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
    set_handler(&ignore_alsa_error);
}

std::string sdl_error_text() {
  const char* text = SDL_GetError();
  return text != nullptr && *text != '\0' ? text : "unknown SDL error";
}

class SdlOutput final : public AudioOutput {
 public:
  explicit SdlOutput(SoundSource* source) : source_(source) {}

  // Audio thread.
  Status open() {
    std::lock_guard<std::mutex> hold(sdl_lock());
    if (!sdl_audio_started) {
      SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Velmora");
      // SDL would turn SIGINT and SIGTERM into quit events nobody reads, so Ctrl+C and a
      // session's logout would no longer end the program.
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      quiet_alsa();
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return AppError::audio(sdl_error_text());
      sdl_audio_started = true;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = kOutputRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = kOutputChannels;
    wanted.samples = kPeriodFrames;
    wanted.callback = &SdlOutput::on_device_period;
    wanted.userdata = this;
    // No changes allowed: SDL converts to the device's own format, so the renderer always
    // renders the one output format.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &spec_, 0);
    if (device_ == 0) return AppError::audio(sdl_error_text());
    return {};
  }

  // Audio thread.
  ~SdlOutput() override {
    if (device_ != 0) {
      std::lock_guard<std::mutex> hold(sdl_lock());
      SDL_CloseAudioDevice(device_);
    }
    SDL_TLSCleanup();  // SDL's per-thread error text
  }

  int rate() const override { return kOutputRate; }
  int channels() const override { return kOutputChannels; }

  void set_running(bool running) override { SDL_PauseAudioDevice(device_, running ? 0 : 1); }

  std::int64_t latency_frames() override { return spec_.samples; }

  std::optional<std::string> lost_reason() override {
    if (SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) return std::string("the audio device was lost");
    return std::nullopt;
  }

  OutputChoice current() override { return {"", "Default audio device", true, true}; }

  std::vector<OutputChoice> outputs() override { return {current()}; }

  Status move_to(const std::string& name) override {
    if (name.empty()) return {};
    return AppError::audio("No audio output named " + name);
  }

 private:
  // SDL's device thread, once per period.
  static void SDLCALL on_device_period(void* self, Uint8* stream, int bytes) {
    static_cast<SdlOutput*>(self)->source_->render(reinterpret_cast<float*>(stream),
                                                   static_cast<std::size_t>(bytes) / sizeof(float) / kOutputChannels);
  }

  SoundSource* const source_;
  SDL_AudioDeviceID device_ = 0;  // constant once open() has returned
  SDL_AudioSpec spec_{};
};

}  // namespace

Result<std::unique_ptr<AudioOutput>> open_sdl_output(const OutputRequest& request) {
  auto output = std::make_unique<SdlOutput>(request.source);
  if (Status opened = output->open(); !opened) return opened.error();
  return std::unique_ptr<AudioOutput>(std::move(output));
}

}  // namespace velmora::audio
