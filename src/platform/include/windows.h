// The platform's master header: everything the deliverables call.
#pragma once

#include "windef.h"
#include "winbase.h"
#include "winnls.h"
#include "winreg.h"
#include "winioctl.h"
#include "dbgapi.h"
#if __has_include("winuser.h")
#include "winuser.h"
#endif
