// The floor for Ratewire's throughput: the same blocking loops of send and
// recv calls on one TCP connection, from and into a page-aligned buffer, and
// nothing else: no meter, no output, no error text (a failure exits with
// status 1). PIECE is the bytes per call, 1024 when not given.
//   ratewire_floor -s PORT [PIECE]          receive one connection to its end
//   ratewire_floor ADDRESS PORT MIB [PIECE] send MIB x 1,048,576 bytes
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static sockaddr_in address_of(const char* dotted, const char* port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = inet_addr(dotted);
    return address;
}

// An unaligned buffer would make the kernel's copies slower, and this no floor.
static char* page_aligned_buffer(size_t size)
{
    void* buffer = nullptr;
    if (posix_memalign(&buffer, static_cast<size_t>(sysconf(_SC_PAGESIZE)), size) != 0)
        std::exit(1);
    std::memset(buffer, 0, size);
    return static_cast<char*>(buffer);
}

static int receive_one(const char* port, size_t piece)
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
    char* buffer = page_aligned_buffer(piece);
    std::int64_t total = 0;
    ssize_t received;
    while ((received = recv(connection, buffer, piece, 0)) > 0)
        total += received;
    close(connection);
    return received == 0 && total >= 0 ? 0 : 1;
}

static int send_all(const char* dotted, const char* port, const char* mib, size_t piece)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = address_of(dotted, port);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 1;
    const char* buffer = page_aligned_buffer(piece);
    std::uint64_t remaining = std::strtoull(mib, nullptr, 10) * 1048576u;
    while (remaining != 0) {
        size_t length = remaining < piece ? remaining : piece;
        ssize_t sent = send(sock, buffer, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return 1;
        remaining -= static_cast<std::uint64_t>(sent);
    }
    close(sock);
    return 0;
}

static size_t piece_of(int argc, char** argv, int index)
{
    long piece = index < argc ? std::atol(argv[index]) : 1024;
    if (piece < 1)
        std::exit(2);
    return static_cast<size_t>(piece);
}

int main(int argc, char** argv)
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "-s") == 0)
        return receive_one(argv[2], piece_of(argc, argv, 3));
    if (argc == 4 || argc == 5)
        return send_all(argv[1], argv[2], argv[3], piece_of(argc, argv, 4));
    return 2;
}
