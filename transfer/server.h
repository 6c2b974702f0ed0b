// Server mode: the receiving end of a measurement.
#pragma once

// Listens on settings.tcp_port on every local IPv4 address, and on every
// IPv6 one where the system allows (with settings.ipv6_only, IPv6 alone), and
// serves one client at a time from either, counting and discarding what it
// sends, forever.
// Never returns: a fatal socket error ends the process with status -1.
[[noreturn]] void run_server();
