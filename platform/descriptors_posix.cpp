/*
 * Raises the soft RLIMIT_NOFILE to the hard limit and reports the limit then in force.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

long descriptor_limit_raise()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // Not tested: a system that refuses keeps the soft limit.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = soft;
    }
    // An infinite limit, or one beyond a 32-bit long, is reported as -1.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0x7FFFFFFF)
        return -1;
    return static_cast<long>(limit.rlim_cur);
}
