// The WebView2 SDK's header, as this program's code includes it. The SDK is made for MSVC:
// mingw-w64's __uuidof(T) reads a specialization of __mingw_uuidof<T>() that mingw-w64's own
// headers declare for their interfaces, while WebView2.h only defines the IID_ constants. Each
// interface the program asks for by type (QueryInterface, ComPtr::As, the handlers it
// implements) gets its specialization here, from the SDK's own constant.
#pragma once

#include <windows.h>

#include "WebView2.h"

#define VELMORA_WEBVIEW2_UUIDOF(type)          \
  extern "C++" {                               \
  template <>                                  \
  inline const GUID& __mingw_uuidof<type>() {  \
    return IID_##type;                         \
  }                                            \
  template <>                                  \
  inline const GUID& __mingw_uuidof<type*>() { \
    return IID_##type;                         \
  }                                            \
  }

VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2Settings3)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2WebResourceRequestedEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2NavigationStartingEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2NavigationCompletedEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2NewWindowRequestedEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2WebMessageReceivedEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2ProcessFailedEventHandler)
VELMORA_WEBVIEW2_UUIDOF(ICoreWebView2AcceleratorKeyPressedEventHandler)

#undef VELMORA_WEBVIEW2_UUIDOF
