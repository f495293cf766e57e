// A stream on a Windows audio endpoint through WASAPI, in shared mode and driven by the engine's
// event: the output on Windows.
//
// Why this way: in shared mode Windows' audio engine mixes the show with other programs and,
// asked to (AUTOCONVERTPCM), converts the one format the renderer plays to the endpoint's own, as
// the sound server does on Linux. The engine signals an event once per period, so the stream's
// thread sleeps in between, and a stopped stream is not signalled at all. Windows tells of
// endpoints that come, go or become the default through a notification client.
//
// Unlike a sound server, Windows does not move a stream whose endpoint goes away: the output is
// lost (the endpoint was removed or disabled, or a call answered AUDCLNT_E_DEVICE_INVALIDATED)
// and the audio thread opens another. A stream on the system default follows it to another
// endpoint, but only while stopped.
//
// Threads:
// - the audio thread opens, uses and discards the output. It makes no call into Windows' audio:
//   it reads and changes what it shares with the stream thread, under Shared::mutex for a few
//   microseconds, and waits for the stream thread's answer to an open or a move, a second at the
//   most;
// - the stream thread (ours, raised for pro audio) makes every COM call: it opens the endpoint,
//   fills the buffer at each event, starts, stops and moves the stream, and keeps the list of
//   outputs;
// - Windows' notification thread reports endpoint changes (EndpointWatcher): it marks the list
//   as changed and wakes the stream thread, or reports the endpoint in use lost.
// No wait is unbounded: a stream thread stuck in a call into Windows is left behind when the
// output is discarded, and finds the output gone once the call returns.
#include <windows.h>
// After windows.h, which these need.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "realtime.h"
#include "velmora/text.h"
#include "velmora/thread_annotations.h"
#include "voice.h"

namespace velmora::audio {

namespace {

using Clock = std::chrono::steady_clock;

// An endpoint that has not opened by then is taken as not there; the audio thread tries again.
constexpr auto kOpenDeadline = std::chrono::milliseconds(1000);
// How long a discarded output waits for its stream thread to end before leaving it behind: an
// open that failed for want of an answer must not hold the audio thread much longer.
constexpr auto kCloseDeadline = std::chrono::milliseconds(500);
// A running stream whose engine has taken no sound for this long is lost: a device that stops
// answering must not hold the show.
constexpr auto kStallLimit = std::chrono::milliseconds(1000);
// How often the stream thread looks at a running stream when no event comes, to notice a stall
// in time; and at a stopped one, which has no events, to notice an endpoint gone without a
// notification (a restarted audio service tells nobody): its only wake-up while idle.
constexpr DWORD kStallCheckMs = 250;
constexpr DWORD kIdleCheckMs = 1000;

// The stream's buffer, from the moment a frame is rendered to the moment the engine takes it; a
// Stop is heard after this long. With the pro-audio priority the stream thread is woken in time
// even on a loaded machine; without it the buffer must ride out longer waits.
constexpr int kBufferMsRealtime = 50;
constexpr int kBufferMsNormal = 100;

// The role whose default endpoint the output follows: Windows' role for music and films. The
// Sound settings make one endpoint the default for it and for eConsole together; where a tool
// sets them apart, the music role is the one a player of songs belongs to.
constexpr ERole kDefaultRole = eMultimedia;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT and PKEY_Device_FriendlyName, here so that nothing depends on
// which of mingw's GUID libraries defines them.
constexpr GUID kFloatSamples = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

constexpr REFERENCE_TIME kTicksPerSecond = 10'000'000;  // REFERENCE_TIME counts 100 ns

// An owned reference to a COM object.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For the out parameter of a call that hands over a new reference.
  T** put() {
    reset();
    return &object_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  T* object_ = nullptr;
};

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<std::size_t>(size - 1));
  return out;
}

// What a failed call means, with its code, so that two failures with similar wording can still be
// told apart: Windows has no text of its own for most of the audio engine's codes.
std::string hresult_text(HRESULT result) {
  std::string text;
  if (result == AUDCLNT_E_DEVICE_INVALIDATED) {
    text = "the device was removed";
  } else if (result == AUDCLNT_E_SERVICE_NOT_RUNNING) {
    text = "the Windows audio service is not running";
  } else if (result == AUDCLNT_E_UNSUPPORTED_FORMAT) {
    text = "the device does not take this sound format";
  } else if (result == AUDCLNT_E_DEVICE_IN_USE) {
    text = "the device is in use by another program";
  } else if (result == AUDCLNT_E_ENDPOINT_CREATE_FAILED) {
    text = "the device cannot be opened";
  } else if (result == AUDCLNT_E_RESOURCES_INVALIDATED) {
    text = "the device's resources were taken back";
  } else if (result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    text = "no such device";
  } else {
    wchar_t* system_text = nullptr;
    if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&system_text), 0,
                       nullptr) != 0) {
      text = std::string(trim_white_space(utf8(system_text)));
      LocalFree(system_text);
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return text.empty() ? fill("error {}", code) : fill("{} (error {})", text, code);
}

// Why a stream is gone, from the call that failed on it.
std::string lost_text(HRESULT result) {
  if (result == AUDCLNT_E_DEVICE_INVALIDATED) return "the audio output was removed";
  if (result == AUDCLNT_E_SERVICE_NOT_RUNNING) return "the Windows audio service stopped";
  return fill("the audio output failed ({})", hresult_text(result));
}

struct MoveRequest {
  std::string target;   // the endpoint's id
  bool follow_default;  // the user chose the system default, whichever endpoint that is
  std::uint64_t serial;
};

// What the output, the stream thread and the notification client share. Outlives whichever of
// them ends last.
struct Shared {
  Shared(SoundSource* sound, std::function<void()> wake_up)
      : source(sound), wake(std::move(wake_up)), event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Shared() {
    if (event != nullptr) CloseHandle(event);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  SoundSource* const source;
  const std::function<void()> wake;
  // Auto-reset. The engine signals it once per period; the other threads signal it when they
  // have asked the stream thread for something.
  const HANDLE event;

  Mutex mutex;
  CondVar answered;  // the stream thread has opened, moved, failed or ended

  // Audio thread -> stream thread.
  bool quit GUARDED_BY(mutex) = false;
  bool want_running GUARDED_BY(mutex) = false;
  std::uint64_t stops GUARDED_BY(mutex) = 0;  // each stop drops what is queued
  std::optional<MoveRequest> move GUARDED_BY(mutex);
  std::uint64_t move_serial GUARDED_BY(mutex) = 0;

  // Notification thread -> stream thread.
  bool endpoints_changed GUARDED_BY(mutex) = false;

  // Stream thread -> audio thread.
  bool opened GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  std::optional<std::string> open_error GUARDED_BY(mutex);
  std::uint64_t moves_answered GUARDED_BY(mutex) = 0;
  bool move_ok GUARDED_BY(mutex) = false;
  std::optional<std::string> lost GUARDED_BY(mutex);
  std::vector<OutputChoice> endpoints GUARDED_BY(mutex);  // active render endpoints; flags unset
  std::string default_id GUARDED_BY(mutex);
  std::string in_use_id GUARDED_BY(mutex);
  bool following_default GUARDED_BY(mutex) = false;
  bool started GUARDED_BY(mutex) = false;
  std::int64_t queued_frames GUARDED_BY(mutex) = 0;  // in the buffer at the last fill
  Clock::time_point queued_at GUARDED_BY(mutex);
  std::int64_t engine_latency_frames GUARDED_BY(mutex) = 0;

  // Any thread but the stream thread: the stream thread has something to look at.
  void poke() { SetEvent(event); }

  // Tells the audio thread to look at the output; never once the output is discarded.
  void wake_audio_thread() REQUIRES(mutex) {
    if (!quit && wake) wake();
  }

  // The output is gone for good.
  void mark_lost(std::string reason) REQUIRES(mutex) {
    if (lost) return;
    lost = std::move(reason);
    wake_audio_thread();
    answered.notify_all();
    poke();
  }
};

// Windows' notification thread: endpoints that come, go, change their name or become the
// default. Does no COM call and nothing slow, as Windows asks of these callbacks.
class EndpointWatcher final : public IMMNotificationClient {
 public:
  explicit EndpointWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (id == __uuidof(IUnknown) || id == __uuidof(IMMNotificationClient)) {
      *object = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    if (state == DEVICE_STATE_ACTIVE) {
      changed(nullptr, nullptr);
    } else {
      changed(id, state == DEVICE_STATE_DISABLED ? "the audio output was disabled" : "the audio output was removed");
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
    changed(nullptr, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
    changed(id, "the audio output was removed");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == eRender && role == kDefaultRole) changed(nullptr, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) override {
    // Endpoints change many properties, often; only the name shows in the list.
    if (key.fmtid == kFriendlyName.fmtid && key.pid == kFriendlyName.pid) changed(nullptr, nullptr);
    return S_OK;
  }

 private:
  ~EndpointWatcher() = default;  // through Release() only

  // The list of outputs is read again; the endpoint `gone_id`, if it is the one in use, is lost.
  void changed(LPCWSTR gone_id, const char* why) {
    const std::string gone = utf8(gone_id);
    MutexLock hold(shared_->mutex);
    shared_->endpoints_changed = true;
    if (!gone.empty() && gone == shared_->in_use_id) shared_->mark_lost(why);
    shared_->poke();
  }

  std::atomic<ULONG> references_{1};
  const std::shared_ptr<Shared> shared_;
};

// One stream on one endpoint.
struct Stream {
  std::string id;
  ComRef<IAudioClient> client;
  ComRef<IAudioRenderClient> renderer;
  UINT32 buffer_frames = 0;
  std::int64_t engine_latency_frames = 0;
  UINT32 queued_after_fill = 0;  // what the buffer held after the last fill
  bool started = false;
};

// The stream thread's own state: every COM object lives and dies here.
class StreamThread {
 public:
  StreamThread(std::shared_ptr<Shared> shared, bool realtime)
      : shared_(std::move(shared)), buffer_ms_(realtime ? kBufferMsRealtime : kBufferMsNormal) {}

  ~StreamThread() {
    stop(stream_);
    if (watcher_ != nullptr) {
      if (enumerator_) enumerator_->UnregisterEndpointNotificationCallback(watcher_);
      watcher_->Release();
    }
    MutexLock hold(shared_->mutex);
    shared_->started = false;
  }
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  void run(const std::string& wanted) {
    const std::string problem = start_up(wanted);
    {
      MutexLock hold(shared_->mutex);
      if (problem.empty()) {
        shared_->opened = true;
      } else {
        shared_->open_error = problem;
      }
      shared_->answered.notify_all();
    }
    if (problem.empty()) serve();
  }

 private:
  struct Requests {
    bool quit = false;
    bool lost = false;
    bool want_running = false;
    std::uint64_t stops = 0;
    std::optional<MoveRequest> move;
    bool endpoints_changed = false;
  };

  // Opens the endpoint `wanted`, or the default one where there is no such endpoint. Returns why
  // it cannot, or nothing.
  std::string start_up(const std::string& wanted) {
    HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                      enumerator_.put_void());
    if (FAILED(result)) return fill("cannot list the audio outputs ({})", hresult_text(result));
    // Without notifications the output still works; it notices a lost endpoint by its failing
    // calls, and a changed list only when it is opened again.
    watcher_ = new EndpointWatcher(shared_);
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(watcher_))) {
      watcher_->Release();
      watcher_ = nullptr;
    }
    refresh_endpoints();
    std::string default_id;
    bool known = false;
    {
      MutexLock hold(shared_->mutex);
      known = !wanted.empty() && has_endpoint(wanted);
      default_id = shared_->default_id;
    }
    // A chosen endpoint that is listed but does not open (another program holds it, or it went
    // a moment ago) is as good as missing: the show goes on on the default one.
    std::string target = known ? wanted : default_id;
    if (target.empty()) return "there is no audio output";
    result = open(target, stream_);
    if (FAILED(result) && known && !default_id.empty() && default_id != wanted) {
      known = false;
      target = default_id;
      result = open(target, stream_);
    }
    if (FAILED(result)) return fill("cannot open the audio output ({})", hresult_text(result));
    MutexLock hold(shared_->mutex);
    shared_->in_use_id = target;
    shared_->following_default = !known;
    shared_->engine_latency_frames = stream_.engine_latency_frames;
    return "";
  }

  // Until the output is discarded or lost.
  void serve() {
    auto last_progress = Clock::now();
    for (;;) {
      const DWORD waited = WaitForSingleObject(shared_->event, stream_.started ? kStallCheckMs : kIdleCheckMs);
      if (waited == WAIT_FAILED) return lose(lost_text(HRESULT_FROM_WIN32(GetLastError())));
      const Requests requests = take_requests();
      if (requests.quit || requests.lost) return;
      if (requests.endpoints_changed && !refresh_endpoints()) return;

      if (requests.move) {
        if (move(*requests.move)) last_progress = Clock::now();
      } else if (!requests.want_running && !stream_.started) {
        follow_default();
      }

      if (stream_.started && (!requests.want_running || requests.stops != stops_seen_)) stop(stream_);
      stops_seen_ = requests.stops;
      if (requests.want_running && !stream_.started) {
        if (const HRESULT result = start(stream_); FAILED(result)) return lose(lost_text(result));
        last_progress = Clock::now();
        continue;
      }

      if (stream_.started) {
        bool progress = false;
        if (const HRESULT result = fill_buffer(stream_, &progress); FAILED(result)) return lose(lost_text(result));
        if (progress) {
          last_progress = Clock::now();
        } else if (Clock::now() - last_progress > kStallLimit) {
          return lose("the audio output does not answer");
        }
      } else if (waited == WAIT_TIMEOUT) {
        UINT32 padding = 0;
        if (const HRESULT result = stream_.client->GetCurrentPadding(&padding); FAILED(result))
          return lose(lost_text(result));
      }
    }
  }

  Requests take_requests() {
    MutexLock hold(shared_->mutex);
    Requests requests;
    requests.quit = shared_->quit;
    requests.lost = shared_->lost.has_value();
    requests.want_running = shared_->want_running;
    requests.stops = shared_->stops;
    requests.move = std::exchange(shared_->move, std::nullopt);
    requests.endpoints_changed = std::exchange(shared_->endpoints_changed, false);
    return requests;
  }

  void lose(std::string reason) {
    stop(stream_);
    MutexLock hold(shared_->mutex);
    shared_->mark_lost(std::move(reason));
  }

  bool has_endpoint(const std::string& id) REQUIRES(shared_->mutex) {
    return std::any_of(shared_->endpoints.begin(), shared_->endpoints.end(),
                       [&](const OutputChoice& endpoint) { return endpoint.name == id; });
  }

  // Reads the active render endpoints and the default one again. Returns false when the endpoint
  // in use is no longer among them: then the output is lost.
  bool refresh_endpoints() {
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()))) return true;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) return true;
    std::vector<OutputChoice> endpoints;
    for (UINT i = 0; i < count; ++i) {
      ComRef<IMMDevice> device;
      if (FAILED(collection->Item(i, device.put()))) continue;
      OutputChoice choice;
      choice.name = endpoint_id(device.get());
      if (choice.name.empty()) continue;
      choice.description = friendly_name(device.get());
      if (choice.description.empty()) choice.description = choice.name;
      endpoints.push_back(std::move(choice));
    }
    std::string default_id;
    ComRef<IMMDevice> default_device;
    if (SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eRender, kDefaultRole, default_device.put())))
      default_id = endpoint_id(default_device.get());

    MutexLock hold(shared_->mutex);
    const bool changed = endpoints != shared_->endpoints || default_id != shared_->default_id;
    shared_->endpoints = std::move(endpoints);
    shared_->default_id = std::move(default_id);
    if (!shared_->in_use_id.empty() && !has_endpoint(shared_->in_use_id)) {
      shared_->mark_lost("the audio output was removed");
      return false;
    }
    if (changed) shared_->wake_audio_thread();
    return true;
  }

  static std::string endpoint_id(IMMDevice* device) {
    wchar_t* id = nullptr;
    if (FAILED(device->GetId(&id))) return {};
    std::string text = utf8(id);
    CoTaskMemFree(id);
    return text;
  }

  static std::string friendly_name(IMMDevice* device) {
    ComRef<IPropertyStore> properties;
    if (FAILED(device->OpenPropertyStore(STGM_READ, properties.put()))) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(properties->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR) name = utf8(value.pwszVal);
    PropVariantClear(&value);
    return name;
  }

  // A stopped stream on endpoint `id`, in the renderer's format; the engine converts it.
  HRESULT open(const std::string& id, Stream& stream) {
    stream = Stream{};
    stream.id = id;
    ComRef<IMMDevice> device;
    HRESULT result = enumerator_->GetDevice(wide(id).c_str(), device.put());
    if (FAILED(result)) return result;
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, stream.client.put_void());
    if (FAILED(result)) return result;

    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = kOutputChannels;
    format.Format.nSamplesPerSec = kOutputRate;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = static_cast<WORD>(kOutputChannels * sizeof(float));
    format.Format.nAvgBytesPerSec = kOutputRate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = kFloatSamples;
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    result = stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, REFERENCE_TIME{buffer_ms_} * 10'000, 0,
                                       &format.Format, nullptr);
    if (FAILED(result)) return result;
    result = stream.client->SetEventHandle(shared_->event);
    if (FAILED(result)) return result;
    result = stream.client->GetBufferSize(&stream.buffer_frames);
    if (FAILED(result)) return result;
    REFERENCE_TIME latency = 0;
    if (SUCCEEDED(stream.client->GetStreamLatency(&latency))) {
      stream.engine_latency_frames = latency * kOutputRate / kTicksPerSecond;
    }
    return stream.client->GetService(__uuidof(IAudioRenderClient), stream.renderer.put_void());
  }

  // Fills the stream's buffer from the source, and tells whether the engine has taken sound
  // since the last fill.
  HRESULT fill_buffer(Stream& stream, bool* progress) {
    UINT32 padding = 0;
    HRESULT result = stream.client->GetCurrentPadding(&padding);
    if (FAILED(result)) return result;
    padding = std::min(padding, stream.buffer_frames);
    if (progress != nullptr) *progress = padding < stream.queued_after_fill;
    const UINT32 room = stream.buffer_frames - padding;
    bool rendered = false;
    BYTE* data = nullptr;
    if (room > 0) {
      result = stream.renderer->GetBuffer(room, &data);
      if (FAILED(result)) return result;
    }
    {
      MutexLock hold(shared_->mutex);
      if (room > 0 && !shared_->quit) {
        shared_->source->render(reinterpret_cast<float*>(data), room);
        rendered = true;
      }
      shared_->queued_frames = padding + room;
      shared_->queued_at = Clock::now();
    }
    if (room > 0) {
      // A source that may no longer be used leaves silence.
      result = stream.renderer->ReleaseBuffer(room, rendered ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
      if (FAILED(result)) return result;
    }
    stream.queued_after_fill = padding + room;
    return S_OK;
  }

  // Fills the empty buffer first, so that what the source renders now is heard at once.
  HRESULT start(Stream& stream) {
    HRESULT result = fill_buffer(stream, nullptr);
    if (FAILED(result)) return result;
    result = stream.client->Start();
    if (FAILED(result)) return result;
    stream.started = true;
    MutexLock hold(shared_->mutex);
    shared_->started = true;
    shared_->engine_latency_frames = stream.engine_latency_frames;
    return S_OK;
  }

  // Whatever is still queued has been heard by now (the audio thread waits for that): dropped,
  // so that the next start is heard at once.
  void stop(Stream& stream) {
    if (!stream.started) return;
    stream.client->Stop();
    stream.client->Reset();
    stream.started = false;
    stream.queued_after_fill = 0;
    MutexLock hold(shared_->mutex);
    shared_->started = false;
  }

  // Opens the stream on the requested endpoint and, if the old one runs, starts it there before
  // the old one stops. The source goes on from where it was; what the old endpoint still had
  // queued (a buffer at the most) is not heard.
  bool move(const MoveRequest& request) {
    Stream next;
    HRESULT result = open(request.target, next);
    if (SUCCEEDED(result) && stream_.started) result = start(next);
    if (SUCCEEDED(result)) {
      stop(stream_);
      stream_ = std::move(next);
    }
    MutexLock hold(shared_->mutex);
    shared_->moves_answered = request.serial;
    shared_->move_ok = SUCCEEDED(result);
    shared_->answered.notify_all();
    if (FAILED(result)) return false;
    shared_->in_use_id = request.target;
    shared_->following_default = request.follow_default;
    shared_->started = stream_.started;
    shared_->wake_audio_thread();
    return true;
  }

  // A stream that plays on the system default follows it to another endpoint, but only while
  // nothing plays: a song is never moved in its middle by a device that comes and goes.
  void follow_default() {
    std::string target;
    {
      MutexLock hold(shared_->mutex);
      if (!shared_->following_default || shared_->default_id.empty() || shared_->default_id == shared_->in_use_id)
        return;
      target = shared_->default_id;
    }
    if (target == refused_default_) return;  // tried already; the endpoint did not open
    Stream next;
    if (FAILED(open(target, next))) {
      refused_default_ = target;
      return;
    }
    stream_ = std::move(next);
    MutexLock hold(shared_->mutex);
    shared_->in_use_id = target;
    shared_->wake_audio_thread();
  }

  const std::shared_ptr<Shared> shared_;
  const int buffer_ms_;
  ComRef<IMMDeviceEnumerator> enumerator_;
  EndpointWatcher* watcher_ = nullptr;  // registered with enumerator_ while not null
  Stream stream_;
  std::uint64_t stops_seen_ = 0;
  std::string refused_default_;
};

void run_stream_thread(const std::shared_ptr<Shared>& shared, const std::string& wanted) {
  const bool realtime = raise_this_thread_priority(RealtimeRole::Output);
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(com)) {
    {
      StreamThread thread(shared, realtime);
      thread.run(wanted);
    }  // every COM object released before COM goes
    CoUninitialize();
  }
  MutexLock hold(shared->mutex);
  if (FAILED(com)) shared->open_error = fill("cannot start COM ({})", hresult_text(com));
  shared->finished = true;
  shared->answered.notify_all();
}

class WasapiOutput final : public AudioOutput {
 public:
  explicit WasapiOutput(const OutputRequest& request)
      : shared_(std::make_shared<Shared>(request.source, request.wake)) {}

  // Audio thread.
  ~WasapiOutput() override {
    {
      MutexLock hold(shared_->mutex);
      shared_->quit = true;
    }
    shared_->poke();
    if (!thread_.joinable()) return;
    bool finished = false;
    {
      MutexLock hold(shared_->mutex);
      const auto deadline = Clock::now() + kCloseDeadline;
      while (!shared_->finished && shared_->answered.wait_until(shared_->mutex, deadline)) {
      }
      finished = shared_->finished;
    }
    // A thread stuck in Windows keeps the shared state alive and finds `quit` when it returns.
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Audio thread.
  Status open(const std::string& wanted) {
    if (shared_->event == nullptr) return AppError::audio("cannot create an event for the audio output");
    try {
      thread_ = std::thread(run_stream_thread, shared_, wanted);
    } catch (const std::system_error& error) {
      return AppError::audio(fill("cannot start the audio output's thread ({})", error.what()));
    }
    MutexLock hold(shared_->mutex);
    const auto deadline = Clock::now() + kOpenDeadline;
    while (!shared_->opened && !shared_->open_error && !shared_->finished) {
      if (!shared_->answered.wait_until(shared_->mutex, deadline) && !shared_->opened && !shared_->open_error)
        return AppError::audio("the audio output does not answer");
    }
    if (shared_->open_error) return AppError::audio(*shared_->open_error);
    if (!shared_->opened) return AppError::audio("the audio output does not answer");
    return {};
  }

  int rate() const override { return kOutputRate; }
  int channels() const override { return kOutputChannels; }

  void set_running(bool running) override {
    {
      MutexLock hold(shared_->mutex);
      if (running == shared_->want_running) return;
      shared_->want_running = running;
      if (!running) ++shared_->stops;
    }
    shared_->poke();
  }

  std::int64_t latency_frames() override {
    MutexLock hold(shared_->mutex);
    if (!shared_->started) return 0;
    // The buffer as the last fill left it, less what the engine has taken since.
    const auto since = Clock::now() - shared_->queued_at;
    const std::int64_t taken =
        std::chrono::duration_cast<std::chrono::microseconds>(since).count() * kOutputRate / 1000000;
    return std::max<std::int64_t>(shared_->queued_frames - taken, 0) + shared_->engine_latency_frames;
  }

  std::optional<std::string> lost_reason() override {
    MutexLock hold(shared_->mutex);
    return shared_->lost;
  }

  OutputChoice current() override {
    MutexLock hold(shared_->mutex);
    OutputChoice choice;
    if (shared_->lost || shared_->in_use_id.empty()) return choice;
    choice.name = shared_->in_use_id;
    choice.description = choice.name;
    for (const auto& endpoint : shared_->endpoints) {
      if (endpoint.name == choice.name) choice.description = endpoint.description;
    }
    choice.is_default = choice.name == shared_->default_id;
    choice.in_use = true;
    return choice;
  }

  std::vector<OutputChoice> outputs() override {
    MutexLock hold(shared_->mutex);
    std::vector<OutputChoice> choices = shared_->endpoints;
    for (auto& choice : choices) {
      choice.is_default = choice.name == shared_->default_id;
      choice.in_use = !shared_->lost && choice.name == shared_->in_use_id;
    }
    return choices;
  }

  Status move_to(const std::string& name) override {
    MutexLock hold(shared_->mutex);
    if (shared_->lost || shared_->finished) return AppError::audio("the audio output is not ready");
    const std::string target = name.empty() ? shared_->default_id : name;
    const auto endpoint = std::find_if(shared_->endpoints.begin(), shared_->endpoints.end(),
                                       [&](const OutputChoice& choice) { return choice.name == target; });
    if (target.empty() || endpoint == shared_->endpoints.end())
      return AppError::audio(fill("No audio output named {}", name));
    const std::string description = endpoint->description;
    if (target == shared_->in_use_id) {
      shared_->following_default = name.empty();
      return {};
    }
    const std::uint64_t serial = ++shared_->move_serial;
    shared_->move = MoveRequest{target, name.empty(), serial};
    shared_->poke();
    const auto deadline = Clock::now() + kOpenDeadline;
    while (shared_->moves_answered < serial && !shared_->finished) {
      if (!shared_->answered.wait_until(shared_->mutex, deadline)) break;
    }
    if (shared_->moves_answered != serial || !shared_->move_ok)
      return AppError::audio(fill("Cannot move the sound to {}", description));
    return {};
  }

 private:
  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

OutputFactory output_factory() {
  return [](const OutputRequest& request) -> Result<std::unique_ptr<AudioOutput>> {
    auto output = std::make_unique<WasapiOutput>(request);
    if (Status opened = output->open(request.name); !opened) return opened.error();
    return std::unique_ptr<AudioOutput>(std::move(output));
  };
}

}  // namespace velmora::audio
