#include "platform/thread.h"

#include <new>
#include <pthread.h>

namespace {
struct Start {
    void (*body)(void*);
    void* argument;
};
}  // namespace

static void* run_body(void* start_record)
{
    Start start = *static_cast<Start*>(start_record);
    delete static_cast<Start*>(start_record);
    start.body(start.argument);
    return nullptr;
}

bool thread_start(void (*body)(void* argument), void* argument)
{
    Start* start = new (std::nothrow) Start{body, argument};
    if (start == nullptr)
        return false;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attributes, run_body, start) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        delete start;
    return started;
}
