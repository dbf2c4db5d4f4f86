#pragma once

#include <QtGlobal>

#include <netinet/in.h>
#include <sys/socket.h>

// Plain sockets on 127.0.0.1, for test peers that must behave in ways a Qt
// socket would not (never accept, never read, answer one byte at a time).
namespace testsupport {

inline sockaddr_in loopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket of the type bound to 127.0.0.1: on the port given, or on a free
// one when it is 0; port tells which.
inline int boundLoopbackSocket(int type, quint16 &port)
{
    const int fd = ::socket(AF_INET, type, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopbackAddress(port);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace testsupport
