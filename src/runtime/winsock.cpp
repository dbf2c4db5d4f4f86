/*
 * Receives UDP datagrams through the Qt event loop. Binding opens the socket and attaches a read
 * notifier, whose activation reads the waiting datagrams and emits one signal for the last one
 * read. Its text must be fetched while that signal is being delivered, because the bytes are
 * dropped straight after it.
 */
#include "winsock.h"

#include "runtimeerrors.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

namespace runtime {

namespace {

NumberedError bindError(int error)
{
    const QString system = QString::fromLocal8Bit(std::strerror(error));
    switch (error) {
    case EADDRINUSE:
        return addressInUseError(system);
    case EACCES:
    case EPERM:
        return accessDeniedError(system);
    default:
        return socketFailureError(system);
    }
}

} // namespace

Winsock::Winsock(QObject *parent)
    : QObject(parent)
{
}

Winsock::~Winsock() = default;

void Winsock::Protocol(qint32 protocol)
{
    if (protocol != kProtocolUdp)
        throw invalidPropertyValueError();
}

void Winsock::Bind(qint32 localPort)
{
    if (localPort < 0 || localPort > 65535)
        throw invalidPropertyValueError();
    if (m_receiver.isBound())
        throw invalidStateError();
    // A result of 0 means success; anything else is an errno value, which bindError sorts into a
    // numbered error before a notifier exists.
    if (const int error = m_receiver.bind(quint16(localPort)))
        throw bindError(error);
    m_notifier = std::make_unique<QSocketNotifier>(m_receiver.fd(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &Winsock::readPending);
}

void Winsock::RemoteHost(const QString &host)
{
    m_remoteHost = host;
}

void Winsock::Close()
{
    // The notifier goes first, as it must not watch a descriptor that is already closed.
    m_notifier.reset();
    m_receiver.close();
}

void Winsock::GetData(QString &data)
{
    data = m_current.text();
}

quint16 Winsock::localPort() const
{
    return m_receiver.port();
}

bool Winsock::isBound() const
{
    return m_receiver.isBound();
}

void Winsock::readPending()
{
    // Whatever is still waiting when the budget runs out keeps the socket
    // readable, so the notifier brings the rest in the next turn, after the
    // paints, clicks and ticks that queued up meanwhile.
    QElapsedTimer budget;
    budget.start();
    events::Datagram datagram;
    bool any = false;
    while (m_receiver.receive(datagram)) {
        any = true;
        // Tested after a read, so even a turn that starts slowly takes one datagram.
        if (budget.nsecsElapsed() >= std::chrono::nanoseconds(kReadBudget).count())
            break;
    }
    // A wake-up that yields no datagram emits nothing and leaves m_current as it was.
    if (!any)
        return;
    m_current = std::move(datagram);
    // The count is of raw bytes, not decoded characters. A slot must call GetData during this
    // emit; a queued connection would run too late.
    emit DataArrival(qint32(m_current.bytes.size()));
    m_current.bytes.clear();
}

} // namespace runtime
