// The process's limit of open descriptors (sockets included).
#pragma once

// Raises the soft limit to the hard one, so that a run of many connections
// is not held to a shell's usual 1024; returns the limit then in force, or -1
// where the system sets none the program could meet.
long descriptor_limit_raise();
