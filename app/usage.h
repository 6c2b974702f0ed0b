// The screens that end a run whose command line asks for help or is wrong.
// Each goes to standard error and ends the process with exit status -1.
#pragma once

// The usage screen; with bad_argument (even an empty one), the
// unknown-parameter screen naming it instead.
[[noreturn]] void print_usage(const char* bad_argument);

// The invalid-value screen, naming the whole argument whose number is out of range.
[[noreturn]] void print_out_of_range(const char* argument);
