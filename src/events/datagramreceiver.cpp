/*
 * Receives UDP datagrams on one non-blocking socket and hands each over with its bytes, sender and
 * arrival time. bind replaces any earlier socket, asks the system for arrival stamps and drop
 * counts, and records the port really bound. receive then takes one datagram per call and reads
 * those extras from the control data that comes with it. m_fd tells the state: it is -1 until bind
 * has fully succeeded and again after close.
 */
#include "datagramreceiver.h"

#include <QStringDecoder>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace events {

namespace {

// The largest UDP payload over IPv4 and IPv6 without jumbograms.
constexpr int kMaxDatagram = 65535;

int openSocket(int family)
{
    return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

} // namespace

QString Datagram::text() const
{
    // A decoder is made for each call, so a multi-byte character cut off at the end of one
    // datagram leaves no state behind for the next.
    QStringDecoder decoder(QStringDecoder::System);
    return decoder.decode(bytes);
}

DatagramReceiver::~DatagramReceiver()
{
    close();
}

int DatagramReceiver::bind(quint16 port, const QString &address)
{
    // The old socket goes first, so a failed bind leaves the receiver unbound, and the same port
    // can be bound again.
    close();
    int fd = -1;
    int rc = -1;
    const QByteArray literal = address.toLatin1();
    sockaddr_in address4{};
    sockaddr_in6 address6{};
    address4.sin_family = AF_INET;
    address4.sin_port = htons(port);
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    if (address.isEmpty()) {
        // One dual-stack socket takes both families; where the machine has
        // no IPv6, an IPv4 one takes every IPv4 address.
        fd = openSocket(AF_INET6);
        if (fd >= 0) {
            // Switched off explicitly because the system's default may make an IPv6 socket refuse
            // IPv4.
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            address6.sin6_addr = in6addr_any;
            rc = ::bind(fd, reinterpret_cast<sockaddr *>(&address6), sizeof address6);
        } else if (errno == EAFNOSUPPORT) {
            fd = openSocket(AF_INET);
            address4.sin_addr.s_addr = htonl(INADDR_ANY);
            if (fd >= 0)
                rc = ::bind(fd, reinterpret_cast<sockaddr *>(&address4), sizeof address4);
        }
    } else if (::inet_pton(AF_INET, literal.constData(), &address4.sin_addr) == 1) {
        fd = openSocket(AF_INET);
        if (fd >= 0)
            rc = ::bind(fd, reinterpret_cast<sockaddr *>(&address4), sizeof address4);
    } else if (::inet_pton(AF_INET6, literal.constData(), &address6.sin6_addr) == 1) {
        fd = openSocket(AF_INET6);
        if (fd >= 0)
            rc = ::bind(fd, reinterpret_cast<sockaddr *>(&address6), sizeof address6);
    } else {
        // No socket has been opened on this path, so there is nothing to close.
        return EINVAL;
    }
    if (fd < 0)
        return errno;
    if (rc != 0) {
        // Saved before ::close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);

    // Asks the socket for its port, since with port 0 the system has chosen one that only it
    // knows.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
    m_port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    m_fd = fd;
    // The count belongs to a socket, so a new one starts from zero.
    m_systemDropped = 0;
    return 0;
}

void DatagramReceiver::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_port = 0;
}

bool DatagramReceiver::receive(Datagram &datagram)
{
    if (m_fd < 0)
        return false;
    // Allocated on the first receive and kept for later ones.
    if (m_buffer.size() != kMaxDatagram)
        m_buffer.resize(kMaxDatagram);
    iovec part{m_buffer.data(), size_t(m_buffer.size())};
    // Room for both extras, the time stamp and the drop count; aligned because the system lays out
    // cmsghdr records in it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(quint32))];
    sockaddr_storage from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // A signal may interrupt the call before anything is read, so it is repeated. An empty
        // queue does not block but fails and gives false below. A result of 0 is a valid datagram
        // without bytes.
        n = ::recvmsg(m_fd, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // The datagram gets bytes of its own, so the next receive can reuse the buffer.
    datagram.bytes = m_buffer.left(qsizetype(n));
    datagram.arrived = QDateTime();
    if (from.ss_family == AF_INET6)
        datagram.sender = QByteArray(reinterpret_cast<const char *>(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr), 16);
    else if (from.ss_family == AF_INET)
        datagram.sender = QByteArray(reinterpret_cast<const char *>(&reinterpret_cast<sockaddr_in *>(&from)->sin_addr), 4);
    else
        datagram.sender.clear();
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_TIMESTAMP) {
            timeval stamp;
            // Copied rather than cast, as the payload need not be aligned for a timeval. 12 s and
            // 345678 µs become 12345 ms.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            datagram.arrived =
                QDateTime::fromMSecsSinceEpoch(qint64(stamp.tv_sec) * 1000 + stamp.tv_usec / 1000, Qt::UTC);
        } else if (c->cmsg_type == SO_RXQ_OVFL) {
            // The system sends a running total, so it replaces the old value; a datagram that
            // carries no count leaves the last one standing.
            std::memcpy(&m_systemDropped, CMSG_DATA(c), sizeof m_systemDropped);
        }
    }
    if (!datagram.arrived.isValid())
        datagram.arrived = QDateTime::currentDateTimeUtc();
    return true;
}

} // namespace events
