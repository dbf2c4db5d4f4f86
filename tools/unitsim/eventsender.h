#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <netinet/in.h>

#include <mutex>
#include <vector>

// The unit's event datagrams: one dual-stack UDP socket and the targets they
// go to. Thread-safe; a name is resolved outside the lock, since a lookup can
// take long.
namespace unitsim {

class EventSender
{
public:
    EventSender();
    ~EventSender();
    EventSender(const EventSender &) = delete;
    EventSender &operator=(const EventSender &) = delete;

    // One target instead of all before (an empty host or port 0: none).
    void setTarget(const QString &host, quint16 port);
    void addTarget(const QString &host, quint16 port);
    void send(const QByteArray &text);

    // "DI03 ON CNT=12" for input index 2.
    static QByteArray eventText(int index, bool on, qint32 count);

private:
    int m_fd = -1;
    std::mutex m_mutex;
    std::vector<sockaddr_in6> m_targets;
};

} // namespace unitsim
