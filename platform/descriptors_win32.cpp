#include "platform/descriptors.h"

// Winsock's sockets are handles, limited only by memory.
long descriptor_limit_raise()
{
    return -1;
}
