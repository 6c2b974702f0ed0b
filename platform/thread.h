// Threads of the system's own, for many connections at once.
#pragma once

// Starts body(argument) on a new thread that nobody joins: it ends when body
// returns. Returns false when the system could not start one.
bool thread_start(void (*body)(void* argument), void* argument);
