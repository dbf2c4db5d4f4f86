#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QUdpSocket>

// UDP on this machine for tests: a port that is free right now, and one
// datagram sent to 127.0.0.1.
namespace testsupport {

inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0))
        return 0;
    return probe.localPort();
}

inline void sendDatagram(quint16 port, const QByteArray &bytes)
{
    QUdpSocket sender;
    sender.writeDatagram(bytes, QHostAddress::LocalHost, port);
}

} // namespace testsupport
