#include "platform/platform.h"

namespace {
Platform* installed = nullptr;
}

Platform& PLATFORM_Get()
{
    return installed ? *installed : PLATFORM_System();
}

int Platform::sendBatch(PlatformSocket socket, const OutgoingDatagram* datagrams, int count)
{
    for (int i = 0; i < count; ++i) {
        if (sendTo(socket, datagrams[i].bytes, datagrams[i].length, datagrams[i].octets, datagrams[i].portNetOrder) < 0)
            return i;
    }
    return count;
}

void PLATFORM_Install(Platform* platform)
{
    installed = platform;
}
