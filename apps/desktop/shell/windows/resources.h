// Resource ids shared by velmora.rc and the code that loads them (the resource compiler reads
// only macros).
#pragma once

#define VELMORA_APP_ICON 101
