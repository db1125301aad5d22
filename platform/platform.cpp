#include "platform/platform.h"

namespace {
Platform* installed = nullptr;
}

Platform& PLATFORM_Get()
{
    return installed ? *installed : PLATFORM_System();
}

void PLATFORM_Install(Platform* platform)
{
    installed = platform;
}
