#pragma once

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QUdpSocket>

// The event receiver: a UDP socket control that only receives. Its members
// follow the control the main window was designed against (Protocol, Bind,
// RemoteHost, Close, GetData, DataArrival); failures are NumberedError.
namespace runtime {

class Winsock : public QObject
{
    Q_OBJECT
public:
    static constexpr qint32 kProtocolUdp = 1;

    explicit Winsock(QObject *parent = nullptr);

    void Protocol(qint32 protocol);
    // Binds the port on every local IPv4 address, exclusively: a port that
    // another socket holds is refused, as is one outside 0 to 65535.
    void Bind(qint32 localPort);
    void RemoteHost(const QString &host);
    void Close();
    // The whole datagram now being delivered, decoded in the system's code page.
    void GetData(QString &data);

    quint16 localPort() const;
    bool isBound() const;

signals:
    void DataArrival(qint32 bytesTotal);

private:
    void readPending();

    QUdpSocket m_socket;
    QString m_remoteHost;
    QByteArray m_current;
};

} // namespace runtime
