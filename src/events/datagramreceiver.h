#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The event port: a UDP socket that only receives, bound on every local
// address, IPv6 and IPv4 alike, so that a datagram to ::1 arrives as one to
// 127.0.0.1 does. The bind is exclusive: a port that another socket holds is
// refused, never shared. Non-blocking; the owner waits on fd() with poll or a
// socket notifier. The window's socket control, veltra-cli listen and watch
// and the bridge all receive through it.
namespace events {

struct Datagram {
    QByteArray bytes;
    // When the system received it, not when it was read; in UTC, which takes
    // no look at the zone (unittext::isoTime shows it in local time).
    QDateTime arrived;
    // Who sent it, in network order: 4 bytes for IPv4, 16 for IPv6 (where a
    // dual-stack socket took an IPv4 datagram, the IPv4-mapped ::ffff:a.b.c.d).
    QByteArray sender;

    // The whole datagram as text, decoded in the system's code page.
    QString text() const;
};

class DatagramReceiver
{
public:
    DatagramReceiver() = default;
    ~DatagramReceiver();

    DatagramReceiver(const DatagramReceiver &) = delete;
    DatagramReceiver &operator=(const DatagramReceiver &) = delete;

    // Binds the port (0 picks a free one) on every address, or on the one
    // IPv4 or IPv6 address given as text; 0 on success, else the errno of
    // the failure (EINVAL for an address that is neither). Closes any socket
    // bound before.
    int bind(quint16 port, const QString &address = QString());
    void close();

    bool isBound() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    quint16 port() const { return m_port; }

    // The next pending datagram, whole; false when none is waiting.
    bool receive(Datagram &datagram);

    // Datagrams the system discarded since the bind because they came
    // faster than they were read.
    quint32 systemDropped() const { return m_systemDropped; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    quint32 m_systemDropped = 0;
    QByteArray m_buffer;
};

} // namespace events
