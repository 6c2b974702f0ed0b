// The floor for Ratewire's throughput: the same blocking loops of 1024-byte
// send and recv calls on one TCP connection, and nothing else: no meter, no
// output, no error text (a failure exits with status 1).
//   ratewire_floor -s PORT          receive one connection to its end
//   ratewire_floor ADDRESS PORT MIB send MIB x 1,048,576 bytes
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static const int CHUNK_SIZE = 1024;

static sockaddr_in address_of(const char* dotted, const char* port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = inet_addr(dotted);
    return address;
}

static int receive_one(const char* port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = address_of("0.0.0.0", port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 0) != 0)
        return 1;
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0)
        return 1;
    static char buffer[CHUNK_SIZE];
    std::int64_t total = 0;
    ssize_t received;
    while ((received = recv(connection, buffer, CHUNK_SIZE, 0)) > 0)
        total += received;
    close(connection);
    return received == 0 && total >= 0 ? 0 : 1;
}

static int send_all(const char* dotted, const char* port, const char* mib)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = address_of(dotted, port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    static const char buffer[CHUNK_SIZE] = {};
    std::uint64_t remaining = std::strtoull(mib, nullptr, 10) * 1048576u;
    while (remaining != 0) {
        size_t piece = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
        ssize_t sent = send(sock, buffer, piece, MSG_NOSIGNAL);
        if (sent <= 0)
            return 1;
        remaining -= static_cast<std::uint64_t>(sent);
    }
    close(sock);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "-s") == 0)
        return receive_one(argv[2]);
    if (argc == 4)
        return send_all(argv[1], argv[2], argv[3]);
    return 2;
}
