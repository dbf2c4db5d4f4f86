#pragma once

#include "loopbacksocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

// A listening socket whose backlog is full and never accepted: a connect to it
// never completes its handshake, as with an unplugged unit.
class FullBacklog
{
public:
    // On a free port, or on the one given (which must be free).
    explicit FullBacklog(quint16 port = 0)
    {
        m_port = port;
        m_listener = testsupport::boundLoopbackSocket(SOCK_STREAM, m_port);
        ::listen(m_listener, 0);
        const sockaddr_in address = testsupport::loopbackAddress(m_port);
        // Fill the queue until a handshake stops completing.
        for (int i = 0; i < 8; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            m_fillers.push_back(s);
            ::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address);
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, 100) == 0)
                break;
        }
    }
    ~FullBacklog()
    {
        for (int s : m_fillers)
            ::close(s);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::vector<int> m_fillers;
};

} // namespace testsupport
