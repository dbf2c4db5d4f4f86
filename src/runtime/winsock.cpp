#include "winsock.h"

#include "numberederror.h"
#include "runtimeerrors.h"

#include <QNetworkDatagram>
#include <QStringDecoder>

namespace runtime {

namespace {

constexpr qint32 kAddressInUse = 10048;
constexpr qint32 kAccessDenied = 10013;
constexpr qint32 kInvalidState = 40020;
constexpr qint32 kSocketFailure = 10050;

NumberedError bindError(const QUdpSocket &socket)
{
    const QString system = socket.errorString();
    switch (socket.error()) {
    case QAbstractSocket::AddressInUseError:
        return NumberedError(kAddressInUse,
                             QStringLiteral("アドレスは既に使用されています。(%1)").arg(system));
    case QAbstractSocket::SocketAccessError:
        return NumberedError(kAccessDenied,
                             QStringLiteral("アクセスが拒否されました。(%1)").arg(system));
    default:
        return NumberedError(kSocketFailure,
                             QStringLiteral("ソケットを開けません。(%1)").arg(system));
    }
}

} // namespace

Winsock::Winsock(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &Winsock::readPending);
}

void Winsock::Protocol(qint32 protocol)
{
    if (protocol != kProtocolUdp)
        throw invalidPropertyValueError();
}

void Winsock::Bind(qint32 localPort)
{
    if (localPort < 0 || localPort > 65535)
        throw invalidPropertyValueError();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        throw NumberedError(kInvalidState, QStringLiteral("現在の状態では無効な操作です。"));
    if (!m_socket.bind(QHostAddress::AnyIPv4, quint16(localPort), QAbstractSocket::DontShareAddress))
        throw bindError(m_socket);
}

void Winsock::RemoteHost(const QString &host)
{
    m_remoteHost = host;
}

void Winsock::Close()
{
    m_socket.close();
}

void Winsock::GetData(QString &data)
{
    QStringDecoder decoder(QStringDecoder::System);
    data = decoder.decode(m_current);
}

quint16 Winsock::localPort() const
{
    return m_socket.localPort();
}

bool Winsock::isBound() const
{
    return m_socket.state() == QAbstractSocket::BoundState;
}

void Winsock::readPending()
{
    // One notification may stand for several datagrams: deliver each in turn.
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        if (!datagram.isValid())
            break;
        m_current = datagram.data();
        emit DataArrival(qint32(m_current.size()));
        m_current.clear();
    }
}

} // namespace runtime
