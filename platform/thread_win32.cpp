#include "platform/thread.h"

#include <new>
#include <windows.h>

namespace {
struct Start {
    void (*body)(void*);
    void* argument;
};
}  // namespace

static DWORD WINAPI run_body(void* start_record)
{
    Start start = *static_cast<Start*>(start_record);
    delete static_cast<Start*>(start_record);
    start.body(start.argument);
    return 0;
}

bool thread_start(void (*body)(void* argument), void* argument)
{
    Start* start = new (std::nothrow) Start{body, argument};
    if (start == nullptr)
        return false;
    HANDLE thread = CreateThread(nullptr, 0, run_body, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        return false;
    }
    CloseHandle(thread);  // nobody joins it
    return true;
}
