// WebView2.h includes the Windows SDK's "EventToken.h"; mingw-w64 ships the same declarations as
// eventtoken.h, and the build runs on a file system where case matters.
#pragma once
#include <eventtoken.h>
