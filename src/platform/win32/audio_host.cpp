// The audio host over WASAPI. Endpoints come from the calling thread's own device enumerator (COM is started on
// every thread that touches an endpoint); a Device keeps the endpoint's identifier
// and finds the endpoint again on the thread that uses it, so no COM object crosses threads. Streams are shared-mode
// and event-driven: each has one thread of its own that opens the client, waits for the start, and then moves
// buffers between the endpoint and the callbacks each time the endpoint signals, until the stream is dropped.
//
// A device's configuration is its mix format (the format the system mixes in for shared mode): its rate and
// channel count as they are, 16-bit integer samples as I16 and every other format (32-bit float, 8-, 24- or 32-bit
// integer, 64-bit float) as F32, converted on the stream thread in both directions.
//
// Once a test has installed simulated devices (platform/testing/audio_probe.h), the host answers with those in
// place of the system's endpoints; the program never installs any.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_host.h"
#include "platform/detail/audio_device.h"
#include "platform/detail/audio_faults.h"
#include "platform/detail/scripted_audio_host.h"
#include "platform/detail/thread_slot.h"
#include "platform/thread.h"
#include "platform/win32/wasapi_format.h"
#include "platform/win32/win32_text.h"

namespace murmia::platform {

using win::MixFormat;
using win::device_sample;
using win::put_device_sample;
using win::read_mix_format;

namespace {

constexpr CLSID clsid_mm_device_enumerator = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
// The endpoint's friendly name ("Microphone (USB Audio)"), which the device list shows.
constexpr PROPERTYKEY friendly_name_key = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                           14};
constexpr std::string_view gone_text = "The requested device is no longer available";
constexpr std::string_view unsupported_config_text =
    "The requested stream configuration is not supported by the device";
// A stream thread that hears nothing from its endpoint for this long looks again anyway.
constexpr DWORD quiet_wait_ms = 500;

}  // namespace

// The device state (detail::DeviceState, named in audio_host.h) holds one, so it is not of an anonymous namespace.
namespace detail {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& other) {
    if (this != &other) {
      reset();
      p_ = other.p_;
      if (p_) p_->AddRef();
    }
    return *this;
  }
  ~ComPtr() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // Forgets the object without releasing it: for a place where COM must not be called.
  void abandon() { p_ = nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace detail

namespace {

using detail::ComPtr;

struct CoTaskFormat {
  WAVEFORMATEX* p = nullptr;
  ~CoTaskFormat() { CoTaskMemFree(p); }
};

struct EventHandle {
  HANDLE h = nullptr;
  EventHandle() : h(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~EventHandle() {
    if (h) CloseHandle(h);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

// COM and the device enumerator of one thread. The main thread joins the single-threaded apartment, which the
// system's dialogs, the clipboard and drag and drop need there; every other thread the multithreaded one.
// The destructor releases nothing: it runs as the thread ends, possibly from the system's thread-detach
// notifications and under the loader lock, where COM must not be called; a Release there crashed the program
// under Wine. The stream threads end theirs first (end_thread_com); the other
// threads that listed devices keep theirs until the process ends.
struct ThreadCom {
  HRESULT init = CoInitializeEx(nullptr, is_main_thread() ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  ComPtr<IMMDeviceEnumerator> enumerator;
  ~ThreadCom() { enumerator.abandon(); }
};

// In a slot, not a thread_local: the emulated thread-local storage of the Windows build is freed before a
// thread_local's destructor runs (detail/thread_slot.h).
ThreadCom& thread_com() {
  static auto* slot = new detail::ThreadSlot<ThreadCom>;
  return slot->get();
}

// Releases the calling thread's enumerator and leaves COM, while the thread still runs normally; after it, the
// thread uses no COM again.
void end_thread_com() {
  ThreadCom& com = thread_com();
  com.enumerator.reset();
  if (SUCCEEDED(com.init)) CoUninitialize();
  com.init = CO_E_NOTINITIALIZED;
}

std::string hresult_text(HRESULT hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return std::string(gone_text);
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return std::string(unsupported_config_text);
    case AUDCLNT_E_DEVICE_IN_USE:
      return "The device is in use by another program (0x88890005)";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "The Windows audio service is not running (0x88890010)";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n > 0 && buffer) {
    message = win32::to_utf8(std::wstring_view(buffer, n));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
      message.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (message.empty()) return fmt::format("audio error 0x{:08X}", code);
  return fmt::format("{} (0x{:08X})", message, code);
}

// The texts of the calls that find an endpoint: a missing endpoint reads as one that went away.
std::string endpoint_error_text(HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == E_NOTFOUND || hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
    return std::string(gone_text);
  return hresult_text(hr);
}

// The calling thread's COM and enumerator, or the error that keeps it from having them.
std::expected<IMMDeviceEnumerator*, std::string> thread_enumerator() {
  ThreadCom& com = thread_com();
  // A thread that already chose the single-threaded apartment keeps it; COM is usable there as well.
  if (FAILED(com.init) && com.init != RPC_E_CHANGED_MODE) return std::unexpected(hresult_text(com.init));
  if (!com.enumerator) {
    const HRESULT hr = CoCreateInstance(clsid_mm_device_enumerator, nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), com.enumerator.put_void());
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  }
  return com.enumerator.get();
}

EDataFlow edata_flow(DataFlow flow) { return flow == DataFlow::capture ? eCapture : eRender; }

}  // namespace

namespace {

// One endpoint of the system's.
class WasapiDevice final : public detail::DeviceState {
 public:
  std::expected<std::string, std::string> name() const override;
  std::expected<std::string, std::string> id() const override;
  DataFlow data_flow() const override { return flow; }
  std::expected<StreamConfig, std::string> default_input_config() const override;
  std::expected<StreamConfig, std::string> default_output_config() const override;
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(std::shared_ptr<DeviceState> self,
                                                                         const StreamConfig& config,
                                                                         InputCallback data,
                                                                         ErrorCallback error) const override;
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(std::shared_ptr<DeviceState> self,
                                                                          const StreamConfig& config,
                                                                          OutputCallback data,
                                                                          ErrorCallback error) const override;

  DataFlow flow = DataFlow::capture;
  std::optional<std::wstring> endpoint_id;  // none: the identifier could not be read
  std::string id_error;
  // Used only when the identifier could not be read, on the thread that enumerated it.
  ComPtr<IMMDevice> unnamed;
};

using DeviceState = WasapiDevice;

std::shared_ptr<DeviceState> state_of(IMMDevice* device, DataFlow flow) {
  auto state = std::make_shared<DeviceState>();
  state->flow = flow;
  LPWSTR id = nullptr;
  const HRESULT hr = device->GetId(&id);
  if (SUCCEEDED(hr) && id) {
    state->endpoint_id = std::wstring(id);
  } else {
    state->id_error = hresult_text(hr);
    device->AddRef();
    *state->unnamed.put() = device;
  }
  CoTaskMemFree(id);
  return state;
}

// The endpoint again, on the calling thread.
std::expected<ComPtr<IMMDevice>, std::string> find_endpoint(const DeviceState& state) {
  if (!state.endpoint_id) {
    if (state.unnamed) return state.unnamed;
    return std::unexpected(state.id_error);
  }
  auto enumerator = thread_enumerator();
  if (!enumerator) return std::unexpected(enumerator.error());
  ComPtr<IMMDevice> device;
  const HRESULT hr = (*enumerator)->GetDevice(state.endpoint_id->c_str(), device.put());
  if (FAILED(hr)) return std::unexpected(endpoint_error_text(hr));
  DWORD endpoint_state = 0;
  if (SUCCEEDED(device->GetState(&endpoint_state)) && endpoint_state != DEVICE_STATE_ACTIVE)
    return std::unexpected(std::string(gone_text));
  return device;
}

std::expected<ComPtr<IAudioClient>, std::string> activate_client(const DeviceState& state) {
  auto device = find_endpoint(state);
  if (!device) return std::unexpected(device.error());
  ComPtr<IAudioClient> client;
  const HRESULT hr = (*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return std::unexpected(endpoint_error_text(hr));
  return client;
}

std::expected<MixFormat, std::string> mix_format_of(IAudioClient& client, CoTaskFormat& raw) {
  const HRESULT hr = client.GetMixFormat(&raw.p);
  if (FAILED(hr) || !raw.p) return std::unexpected(endpoint_error_text(hr));
  return read_mix_format(*raw.p);
}

std::expected<StreamConfig, std::string> default_config(const DeviceState& state) {
  auto client = activate_client(state);
  if (!client) return std::unexpected(client.error());
  CoTaskFormat raw;
  auto mix = mix_format_of(*client->get(), raw);
  if (!mix) return std::unexpected(mix.error());
  return StreamConfig{mix->rate, mix->channels, mix->face};
}

// ---- streams ----

// Every open input stream, for the unplugging control of the tests.
struct StreamCore;
struct LiveStreams {
  std::mutex mutex;
  std::vector<std::weak_ptr<StreamCore>> cores;
};
LiveStreams& live_streams() {
  static auto* live = new LiveStreams;
  return *live;
}

// What the stream's owner and its thread share.
struct StreamCore {
  enum class Phase : std::uint8_t { opening, ready, failed, started, start_failed };
  std::mutex mutex;
  std::condition_variable cv;
  Phase phase = Phase::opening;
  bool start_requested = false;
  bool stop = false;
  std::string error;
  EventHandle stop_event;   // set when the stream is dropped
  EventHandle buffer_event;  // the endpoint's signal
  std::atomic<bool> unplugged{false};
  DataFlow flow = DataFlow::capture;
};

class WasapiStream final : public Stream {
 public:
  WasapiStream(std::shared_ptr<StreamCore> core, JoinHandle<void> thread)
      : core_(std::move(core)), thread_(std::move(thread)) {}

  ~WasapiStream() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stop = true;
    }
    core_->cv.notify_all();
    SetEvent(core_->stop_event.h);
    (void)thread_.join();
  }

  std::expected<void, std::string> play() override {
    std::unique_lock lock(core_->mutex);
    if (core_->phase == StreamCore::Phase::started) return {};
    if (core_->phase == StreamCore::Phase::start_failed) return std::unexpected(core_->error);
    core_->start_requested = true;
    core_->cv.notify_all();
    core_->cv.wait(lock, [&] {
      return core_->phase == StreamCore::Phase::started || core_->phase == StreamCore::Phase::start_failed;
    });
    if (core_->phase == StreamCore::Phase::start_failed) return std::unexpected(core_->error);
    return {};
  }

 private:
  std::shared_ptr<StreamCore> core_;
  JoinHandle<void> thread_;
};

void set_phase(StreamCore& core, StreamCore::Phase phase, std::string error = {}) {
  {
    std::lock_guard lock(core.mutex);
    core.phase = phase;
    core.error = std::move(error);
  }
  core.cv.notify_all();
}

// Waits for play() or the drop; answers whether to start.
bool wait_for_start(StreamCore& core) {
  std::unique_lock lock(core.mutex);
  core.cv.wait(lock, [&] { return core.start_requested || core.stop; });
  return !core.stop;
}

bool stop_requested(StreamCore& core) {
  std::lock_guard lock(core.mutex);
  return core.stop;
}

void wait_for_drop(StreamCore& core) {
  std::unique_lock lock(core.mutex);
  core.cv.wait(lock, [&] { return core.stop; });
}

// Waits for the endpoint's signal or the drop; answers false on the drop.
bool wait_for_buffer(StreamCore& core) {
  const HANDLE events[2] = {core.stop_event.h, core.buffer_event.h};
  const DWORD woke = WaitForMultipleObjects(2, events, FALSE, quiet_wait_ms);
  if (woke == WAIT_OBJECT_0) return false;
  return !stop_requested(core);
}

void report(const ErrorCallback& error, StreamError e) {
  if (error) error(e);
}

// After a failure of the running stream: the error goes to the owner once, and the thread waits to be dropped.
void fail_running(StreamCore& core, IAudioClient& client, const ErrorCallback& error, HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED)
    report(error, {StreamError::Kind::device_not_available, std::nullopt});
  else
    report(error, {StreamError::Kind::backend_specific, hresult_text(hr)});
  client.Stop();
  wait_for_drop(core);
}

// Hands one device buffer to the data callback in the face's format.
void deliver_input(const MixFormat& mix, const InputCallback& data, const BYTE* bytes, UINT32 frames, bool silent,
                   std::vector<std::int16_t>& i16, std::vector<float>& f32) {
  const std::size_t samples = static_cast<std::size_t>(frames) * mix.channels;
  const std::size_t sample_bytes = mix.container_bits / 8;
  if (const auto* f = std::get_if<std::function<void(std::span<const std::int16_t>)>>(&data)) {
    i16.assign(samples, 0);
    if (!silent) std::memcpy(i16.data(), bytes, samples * 2);
    if (*f) (*f)(std::span<const std::int16_t>(i16));
  } else if (const auto* g = std::get_if<std::function<void(std::span<const float>)>>(&data)) {
    f32.assign(samples, 0.0f);
    if (!silent) {
      for (std::size_t i = 0; i < samples; ++i) f32[i] = device_sample(mix, bytes + i * sample_bytes);
    }
    if (*g) (*g)(std::span<const float>(f32));
  }
}

void run_capture(StreamCore& core, IAudioClient& client, IAudioCaptureClient& capture, const MixFormat& mix,
                 const InputCallback& data, const ErrorCallback& error) {
  std::vector<std::int16_t> i16;
  std::vector<float> f32;
  for (;;) {
    if (!wait_for_buffer(core)) return;
    for (;;) {
      if (core.unplugged.load()) return fail_running(core, client, error, AUDCLNT_E_DEVICE_INVALIDATED);
      UINT32 packet = 0;
      HRESULT hr = capture.GetNextPacketSize(&packet);
      if (FAILED(hr)) return fail_running(core, client, error, hr);
      if (packet == 0) break;
      BYTE* bytes = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture.GetBuffer(&bytes, &frames, &flags, nullptr, nullptr);
      if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
      if (FAILED(hr)) return fail_running(core, client, error, hr);
      // A glitch: the endpoint lost samples before this buffer.
      if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) report(error, {StreamError::Kind::buffer_xrun, std::nullopt});
      try {
        deliver_input(mix, data, bytes, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, i16, f32);
      } catch (const std::exception& e) {
        capture.ReleaseBuffer(frames);
        report(error, {StreamError::Kind::backend_specific, std::string("data callback failed: ") + e.what()});
        client.Stop();
        return wait_for_drop(core);
      }
      hr = capture.ReleaseBuffer(frames);
      if (FAILED(hr)) return fail_running(core, client, error, hr);
    }
  }
}

// Fills `frames` frames of the endpoint's buffer from the data callback.
void fill_output(const MixFormat& mix, const OutputCallback& data, BYTE* bytes, UINT32 frames,
                 std::vector<std::int16_t>& i16, std::vector<float>& f32) {
  const std::size_t samples = static_cast<std::size_t>(frames) * mix.channels;
  const std::size_t sample_bytes = mix.container_bits / 8;
  if (const auto* f = std::get_if<std::function<void(std::span<std::int16_t>)>>(&data)) {
    i16.assign(samples, 0);
    if (*f) (*f)(std::span<std::int16_t>(i16));
    std::memcpy(bytes, i16.data(), samples * 2);
  } else if (const auto* g = std::get_if<std::function<void(std::span<float>)>>(&data)) {
    f32.assign(samples, 0.0f);
    if (*g) (*g)(std::span<float>(f32));
    for (std::size_t i = 0; i < samples; ++i) put_device_sample(mix, bytes + i * sample_bytes, f32[i]);
  }
}

// Writes what the endpoint has room for; answers the failure, if any.
HRESULT render_once(IAudioClient& client, IAudioRenderClient& render, UINT32 buffer_frames, const MixFormat& mix,
                    const OutputCallback& data, std::vector<std::int16_t>& i16, std::vector<float>& f32) {
  UINT32 padding = 0;
  HRESULT hr = client.GetCurrentPadding(&padding);
  if (FAILED(hr)) return hr;
  const UINT32 room = buffer_frames > padding ? buffer_frames - padding : 0;
  if (room == 0) return S_OK;
  BYTE* bytes = nullptr;
  hr = render.GetBuffer(room, &bytes);
  if (FAILED(hr)) return hr;
  try {
    fill_output(mix, data, bytes, room, i16, f32);
  } catch (...) {
    render.ReleaseBuffer(room, AUDCLNT_BUFFERFLAGS_SILENT);
    throw;
  }
  return render.ReleaseBuffer(room, 0);
}

void run_render(StreamCore& core, IAudioClient& client, IAudioRenderClient& render, UINT32 buffer_frames,
                const MixFormat& mix, const OutputCallback& data, const ErrorCallback& error) {
  std::vector<std::int16_t> i16;
  std::vector<float> f32;
  for (;;) {
    if (!wait_for_buffer(core)) return;
    try {
      const HRESULT hr = render_once(client, render, buffer_frames, mix, data, i16, f32);
      if (FAILED(hr)) return fail_running(core, client, error, hr);
    } catch (const std::exception& e) {
      report(error, {StreamError::Kind::backend_specific, std::string("data callback failed: ") + e.what()});
      client.Stop();
      return wait_for_drop(core);
    }
  }
}

using StreamCallbacks = std::variant<InputCallback, OutputCallback>;

// The body of a stream's thread: opens the client, then runs the stream from play() until the drop.
void stream_main(const std::shared_ptr<StreamCore>& core_ptr, std::shared_ptr<DeviceState> device, StreamConfig config,
                 StreamCallbacks callbacks, ErrorCallback error) {
  StreamCore& core = *core_ptr;
  auto fail = [&](std::string text) { set_phase(core, StreamCore::Phase::failed, std::move(text)); };
  auto enumerator = thread_enumerator();
  if (!enumerator) return fail(enumerator.error());
  auto client = activate_client(*device);
  if (!client) return fail(client.error());
  CoTaskFormat raw;
  auto mix = mix_format_of(*client->get(), raw);
  if (!mix) return fail(mix.error());
  if (StreamConfig{mix->rate, mix->channels, mix->face} != config) return fail(std::string(unsupported_config_text));
  if (!core.stop_event.h || !core.buffer_event.h) return fail(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, raw.p, nullptr);
  if (FAILED(hr)) return fail(endpoint_error_text(hr));
  hr = (*client)->SetEventHandle(core.buffer_event.h);
  if (FAILED(hr)) return fail(endpoint_error_text(hr));
  UINT32 buffer_frames = 0;
  hr = (*client)->GetBufferSize(&buffer_frames);
  if (FAILED(hr)) return fail(endpoint_error_text(hr));

  ComPtr<IAudioCaptureClient> capture;
  ComPtr<IAudioRenderClient> render;
  if (core.flow == DataFlow::capture)
    hr = (*client)->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
  else
    hr = (*client)->GetService(__uuidof(IAudioRenderClient), render.put_void());
  if (FAILED(hr)) return fail(endpoint_error_text(hr));
  set_phase(core, StreamCore::Phase::ready);

  if (!wait_for_start(core)) return;
  std::vector<std::int16_t> i16;
  std::vector<float> f32;
  if (render) {
    // The buffer is filled once before the start, so the first period plays sound rather than silence.
    try {
      hr = render_once(*client->get(), *render.get(), buffer_frames, *mix, std::get<OutputCallback>(callbacks), i16, f32);
    } catch (const std::exception& e) {
      set_phase(core, StreamCore::Phase::start_failed, std::string("data callback failed: ") + e.what());
      return;
    }
    if (FAILED(hr)) return set_phase(core, StreamCore::Phase::start_failed, endpoint_error_text(hr));
  }
  hr = (*client)->Start();
  if (FAILED(hr)) return set_phase(core, StreamCore::Phase::start_failed, endpoint_error_text(hr));
  set_phase(core, StreamCore::Phase::started);
  if (capture)
    run_capture(core, *client->get(), *capture.get(), *mix, std::get<InputCallback>(callbacks), error);
  else
    run_render(core, *client->get(), *render.get(), buffer_frames, *mix, std::get<OutputCallback>(callbacks), error);
  (*client)->Stop();
}

std::expected<std::unique_ptr<Stream>, std::string> open_stream(std::shared_ptr<DeviceState> device, DataFlow flow,
                                                                const StreamConfig& config, StreamCallbacks callbacks,
                                                                ErrorCallback error) {
  auto core = std::make_shared<StreamCore>();
  core->flow = flow;
  auto thread = spawn(ThreadOptions{}, [core, device, config, callbacks = std::move(callbacks),
                                        error = std::move(error)]() mutable {
    stream_main(core, std::move(device), config, std::move(callbacks), std::move(error));
    // A stream that failed before its start, or whose start failed, waits for its drop like a running one.
    wait_for_drop(*core);
    // Every COM object of the stream is released by now (stream_main's own); the thread's COM goes with them.
    end_thread_com();
  });
  if (!thread) return std::unexpected(thread.error().text);
  std::unique_lock lock(core->mutex);
  core->cv.wait(lock, [&] { return core->phase != StreamCore::Phase::opening; });
  const bool failed = core->phase == StreamCore::Phase::failed;
  const std::string text = core->error;
  lock.unlock();
  auto stream = std::make_unique<WasapiStream>(core, std::move(*thread));
  if (failed) return std::unexpected(text);  // dropping the stream ends its thread
  if (flow == DataFlow::capture) {
    LiveStreams& live = live_streams();
    std::lock_guard live_lock(live.mutex);
    std::erase_if(live.cores, [](const std::weak_ptr<StreamCore>& w) { return w.expired(); });
    live.cores.push_back(core);
  }
  return stream;
}

class WasapiAudioHost final : public AudioHost {
 public:
  std::optional<Device> default_input_device() override { return default_device(DataFlow::capture); }
  std::optional<Device> default_output_device() override { return default_device(DataFlow::render); }

  std::expected<std::vector<Device>, std::string> devices(DataFlow flow) override {
    auto enumerator = thread_enumerator();
    if (!enumerator) return std::unexpected(enumerator.error());
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = (*enumerator)->EnumAudioEndpoints(edata_flow(flow), DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return std::unexpected(hresult_text(hr));
    std::vector<Device> out;
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      hr = collection->Item(i, device.put());
      if (FAILED(hr)) return std::unexpected(hresult_text(hr));
      out.emplace_back(state_of(device.get(), flow));
    }
    return out;
  }

 private:
  static std::optional<Device> default_device(DataFlow flow) {
    auto enumerator = thread_enumerator();
    if (!enumerator) return std::nullopt;
    ComPtr<IMMDevice> device;
    if (FAILED((*enumerator)->GetDefaultAudioEndpoint(edata_flow(flow), eConsole, device.put())) || !device)
      return std::nullopt;
    return Device(state_of(device.get(), flow));
  }
};

std::expected<std::string, std::string> WasapiDevice::name() const {
  auto device = find_endpoint(*this);
  if (!device) return std::unexpected(device.error());
  ComPtr<IPropertyStore> store;
  HRESULT hr = (*device)->OpenPropertyStore(STGM_READ, store.put());
  if (FAILED(hr)) return std::unexpected(hresult_text(hr));
  PROPVARIANT value;
  PropVariantInit(&value);
  hr = store->GetValue(friendly_name_key, &value);
  std::expected<std::string, std::string> name = std::unexpected(std::string("the device name cannot be read"));
  if (FAILED(hr))
    name = std::unexpected(hresult_text(hr));
  else if (value.vt == VT_LPWSTR && value.pwszVal)
    name = win32::to_utf8(value.pwszVal);
  PropVariantClear(&value);
  return name;
}

std::expected<std::string, std::string> WasapiDevice::id() const {
  if (!endpoint_id) return std::unexpected(id_error);
  return win32::to_utf8(*endpoint_id);
}

std::expected<StreamConfig, std::string> WasapiDevice::default_input_config() const {
  if (flow != DataFlow::capture) return std::unexpected("Device does not support input");
  return default_config(*this);
}

std::expected<StreamConfig, std::string> WasapiDevice::default_output_config() const {
  if (flow != DataFlow::render) return std::unexpected("Device does not support output");
  return default_config(*this);
}

std::expected<std::unique_ptr<Stream>, std::string> WasapiDevice::build_input_stream(
    std::shared_ptr<detail::DeviceState> self, const StreamConfig& config, InputCallback data,
    ErrorCallback error) const {
  if (flow != DataFlow::capture) return std::unexpected("Device does not support input");
  const bool fits = (config.format == SampleFormat::I16 && data.index() == 0) ||
                    (config.format == SampleFormat::F32 && data.index() == 2);
  if (!fits) return std::unexpected(std::string(unsupported_config_text));
  return open_stream(std::static_pointer_cast<WasapiDevice>(std::move(self)), DataFlow::capture, config, StreamCallbacks(std::in_place_index<0>, std::move(data)),
                     std::move(error));
}

std::expected<std::unique_ptr<Stream>, std::string> WasapiDevice::build_output_stream(
    std::shared_ptr<detail::DeviceState> self, const StreamConfig& config, OutputCallback data,
    ErrorCallback error) const {
  if (flow != DataFlow::render) return std::unexpected("Device does not support output");
  const bool fits = (config.format == SampleFormat::F32 && data.index() == 0) ||
                    (config.format == SampleFormat::I16 && data.index() == 1);
  if (!fits) return std::unexpected(std::string(unsupported_config_text));
  return open_stream(std::static_pointer_cast<WasapiDevice>(std::move(self)), DataFlow::render, config, StreamCallbacks(std::in_place_index<1>, std::move(data)),
                     std::move(error));
}

// The system's endpoints, or the simulated ones once a test has installed them.
class Win32AudioHost final : public AudioHost {
 public:
  std::optional<Device> default_input_device() override { return current().default_input_device(); }
  std::optional<Device> default_output_device() override { return current().default_output_device(); }
  std::expected<std::vector<Device>, std::string> devices(DataFlow flow) override { return current().devices(flow); }

 private:
  AudioHost& current() {
    if (detail::scripted_audio_installed()) return detail::scripted_audio_host();
    return wasapi_;
  }
  WasapiAudioHost wasapi_;
};

}  // namespace

AudioHost& default_audio_host() {
  // Never destroyed: a capture thread may still run while the process ends.
  static auto* host = new Win32AudioHost;
  return *host;
}

std::expected<void, std::string> loop_simulated_microphone_wav(const std::filesystem::path&) {
  return std::unexpected(std::string("this build records from the system's microphones; it has no simulated one"));
}

void pace_simulated_microphone_by_test() {}

std::size_t detail::unplug_recording_microphones() {
  LiveStreams& live = live_streams();
  std::lock_guard lock(live.mutex);
  std::size_t streams = 0;
  for (auto& weak : live.cores) {
    if (auto core = weak.lock()) {
      core->unplugged.store(true);
      SetEvent(core->buffer_event.h);
      ++streams;
    }
  }
  return streams + detail::unplug_scripted_microphones();
}

}  // namespace murmia::platform
