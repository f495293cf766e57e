// The WebView2 SDK reports results and events through small COM interfaces with one Invoke
// method. make_handler() turns a C++ callable into such an object, so the window's code reads as
// plain callbacks.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace velmora::shell::windows {

template <typename Method>
struct HandlerSignature;

template <typename Interface, typename... Args>
struct HandlerSignature<HRESULT (Interface::*)(Args...)> {
  using Function = std::function<HRESULT(Args...)>;
};

template <typename Interface, typename Function = typename HandlerSignature<decltype(&Interface::Invoke)>::Function>
class ComHandler;

// Reference counted as COM wants: the SDK may call and release it on the UI thread only, but
// counting atomically costs nothing here.
template <typename Interface, typename... Args>
class ComHandler<Interface, std::function<HRESULT(Args...)>> final : public Interface {
 public:
  explicit ComHandler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> function_;
};

template <typename Interface, typename Callable>
Microsoft::WRL::ComPtr<Interface> make_handler(Callable callable) {
  Microsoft::WRL::ComPtr<Interface> handler;
  handler.Attach(new ComHandler<Interface>(std::move(callable)));
  return handler;
}

}  // namespace velmora::shell::windows
