#pragma once

#include "datagramreceiver.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QSocketNotifier;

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
    ~Winsock() override;

    void Protocol(qint32 protocol);
    // Binds the port on every local address, IPv6 and IPv4, exclusively: a
    // port that another socket holds is refused, as is one outside 0 to 65535.
    void Bind(qint32 localPort);
    void RemoteHost(const QString &host);
    void Close();
    // The whole datagram now being delivered, decoded in the system's code page.
    void GetData(QString &data);

    quint16 localPort() const;
    bool isBound() const;

    // How long one turn of the event loop may spend reading datagrams.
    static constexpr std::chrono::milliseconds kReadBudget{2};

signals:
    // Once per turn of the event loop in which datagrams arrived, for the
    // last of them: each one replaces the one before, so only the last is
    // delivered, and a flood never holds the thread longer than kReadBudget.
    void DataArrival(qint32 bytesTotal);

private:
    void readPending();

    events::DatagramReceiver m_receiver;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QString m_remoteHost;
    events::Datagram m_current;
};

} // namespace runtime
