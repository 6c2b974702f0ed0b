// Socket address records on Windows, where the two Winsock versions differ:
// Winsock 1.1 knows IPv4 alone. Only the platform's Windows files use it.
#pragma once

#include "platform/net.h"

// Room for any record either version makes.
const int NET_RECORD_BYTES = 128;

// The address family of a socket of the family asked; -1 where the library has none.
int win32_family(bool ipv6);

// Fills record with address:port; returns its length, 0 for a family the
// library has not.
int win32_address_record(const NetAddress& address, std::uint16_t port,
                         char record[NET_RECORD_BYTES]);

// Accepts into record (size bytes), of the listener's family; an accept
// that fails for the waiting connection's own sake (it was reset, or the
// network under it went) is tried again, as the POSIX program does.
NetSocket win32_accept(NetSocket listener, char* record, int size);

// The address and port of a record the library filled.
void win32_address_from_record(const char record[NET_RECORD_BYTES], NetAddress* address,
                               std::uint16_t* port);
