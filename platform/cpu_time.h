// The CPU time the process has used, as the system accounts it.
#pragma once

// User and system CPU time of the whole process since it started (s).
void process_cpu_seconds(double* user_s, double* system_s);

// The same for the calling thread alone, since it started (s).
void thread_cpu_seconds(double* user_s, double* system_s);
