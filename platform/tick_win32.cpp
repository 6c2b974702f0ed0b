#include "platform/tick.h"

#include <windows.h>

std::uint32_t tick_ms()
{
    return GetTickCount();
}
