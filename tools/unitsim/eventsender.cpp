/*
 * Sends event texts as UDP datagrams to a list of resolved targets. Names are looked up when a
 * target is set or added, so send() only copies the list under the lock and works through it. IPv4
 * and IPv6 targets share one IPv6 socket.
 */
#include "eventsender.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace unitsim {

namespace {

// The event socket is dual-stack, so IPv4 targets go as mapped addresses.
std::optional<sockaddr_in6> resolveTarget(const QString &host, quint16 port)
{
    if (host.isEmpty() || port == 0)
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found) != 0)
        return std::nullopt;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    // An IPv4 target becomes ten zero bytes, two of 0xff and its own four. The port is already in
    // network order and is copied as it stands.
    if (found->ai_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        target.sin6_port = v4->sin_port;
        target.sin6_addr.s6_addr[10] = 0xff;
        target.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&target.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
    } else {
        std::memcpy(&target, found->ai_addr, sizeof target);
    }
    ::freeaddrinfo(found);
    return target;
}

} // namespace

EventSender::EventSender()
{
    m_fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0) {
        // Mapped IPv4 addresses need this off, and the system's default may be on.
        const int off = 0;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
}

EventSender::~EventSender()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void EventSender::setTarget(const QString &host, quint16 port)
{
    const std::optional<sockaddr_in6> target = resolveTarget(host, port);
    std::lock_guard lock(m_mutex);
    // The old targets go even when the new name could not be resolved; addTarget() leaves the list
    // alone in that case.
    m_targets.clear();
    if (target)
        m_targets.push_back(*target);
}

void EventSender::addTarget(const QString &host, quint16 port)
{
    if (const std::optional<sockaddr_in6> target = resolveTarget(host, port)) {
        std::lock_guard lock(m_mutex);
        // Duplicates are not looked for: a target added twice gets each event twice.
        m_targets.push_back(*target);
    }
}

void EventSender::send(const QByteArray &text)
{
    std::vector<sockaddr_in6> targets;
    {
        std::lock_guard lock(m_mutex);
        // Sending from a copy keeps the lock short. A target replaced meanwhile may still get this
        // event.
        targets = m_targets;
    }
    if (m_fd < 0)
        return;
    for (const sockaddr_in6 &target : targets)
        ::sendto(m_fd, text.constData(), size_t(text.size()), 0, reinterpret_cast<const sockaddr *>(&target),
                 sizeof target);
}

QByteArray EventSender::eventText(int index, bool on, qint32 count)
{
    // The number is padded to two digits: index 2 gives DI03, index 11 DI12.
    return QStringLiteral("DI%1 %2 CNT=%3")
        .arg(index + 1, 2, 10, QLatin1Char('0'))
        .arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"))
        .arg(count)
        .toLatin1();
}

} // namespace unitsim
