/*
 * Runs a Modbus TCP listener with one acceptor thread and one thread for each connection. The
 * acceptor alone opens and closes the listening socket while it runs, and it also reaps finished
 * clients and carries out reboots; other threads leave it a flag and wake it through a pipe. A
 * client thread reads a request, asks the unit for the answer, shapes the frame by the faults in
 * force and sends it. Dropping connections raises a generation number, by which a client in the
 * middle of a delay or a slow send learns that it must end. Shutdown goes from the acceptor to the
 * clients and last to the pipe, which both use.
 */
#include "unitserver.h"

#include "modbuscodes.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace unitsim {

namespace {

using Clock = std::chrono::steady_clock;

// How a read ended; Idle means that the deadline passed, and BadLength is set by the caller after
// looking at the header.
enum class Received { Whole, Closed, Idle, BadLength };

// Exactly length bytes, the first of them before the deadline.
Received readFully(int fd, uint8_t *buffer, size_t length, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < length) {
        // Worked out anew on each pass, so a peer that trickles bytes does not push the deadline
        // back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        // Clamped at 0, because poll takes a negative time-out as waiting for ever.
        const int rc = ::poll(&p, 1, int(qMax<qint64>(0, left.count())));
        if (rc == 0)
            return Received::Idle;
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return Received::Closed;
        const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Received::Closed;
        done += size_t(n);
    }
    return Received::Whole;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error here instead of a SIGPIPE, which by default ends the process.
bool writeFully(int fd, const char *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, buffer + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

UnitServer::UnitServer(Unit &unit, Log &log, QString listenAddress, quint16 port)
    : m_unit(unit), m_log(log), m_listenAddress(std::move(listenAddress)), m_boundPort(port)
{
}

UnitServer::~UnitServer() { stop(); }

// Binds to the first address found and sets m_listenFd only on success. With port 0 the system
// picks one, which is read back into m_boundPort, so a reboot listens on that same port again.
bool UnitServer::listen(QString *error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(m_boundPort);
    const int rc = ::getaddrinfo(m_listenAddress.toUtf8().constData(), service.constData(), &hints, &found);
    if (rc != 0) {
        *error = QStringLiteral("%1: %2").arg(m_listenAddress, QString::fromLocal8Bit(gai_strerror(rc)));
        return false;
    }
    // Non-blocking, so that an accept whose connection has vanished since poll returns at once
    // instead of holding up the acceptor.
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT, as after a
    // reboot.
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
    // Kept before the clean-up calls, which may change errno.
    const int why = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        *error = QString::fromLocal8Bit(std::strerror(why));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength);
    m_boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                                    : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    m_listenFd = fd;
    return true;
}

bool UnitServer::start(QString *error)
{
    if (m_running)
        return true;
    QString why;
    if (!listen(&why)) {
        if (error)
            *error = why;
        return false;
    }
    // Non-blocking at both ends: the reader can drain until nothing is left, and a writer never
    // waits on a full pipe.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Both flags are set before the thread exists, as the loop leaves as soon as it sees
    // m_stopping.
    m_stopping = false;
    m_running = true;
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// Only the pipe becoming readable matters, not the byte. A write that fails because the pipe is
// full loses nothing, since the acceptor then has a wake-up waiting.
void UnitServer::wakeAcceptor()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
}

// The order matters. Once the acceptor is joined, no client can be added and the listening socket
// has no other user; dropping the connections then ends the client threads, and reaping joins
// them. The pipe is closed after that, because each client writes to it as its last act. Must not
// be called from one of the server's own threads, which would have to join itself.
void UnitServer::stop()
{
    if (!m_running)
        return;
    m_stopping = true;
    wakeAcceptor();
    m_acceptThread.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    dropConnections();
    reap(true);
    ::close(m_wakePipe[0]);
    ::close(m_wakePipe[1]);
    {
        std::lock_guard lock(m_mutex);
        m_rebooting = m_rebootRequested = false;
    }
    m_running = false;
}

// Shuts the sockets down but leaves closing to reap(): a descriptor closed here could be reused
// while its thread still reads from it. The generation changes under the lock, so a waiting client
// cannot miss it between its test and its sleep.
void UnitServer::dropConnections()
{
    std::lock_guard lock(m_mutex);
    ++m_dropGeneration;
    for (Client &client : m_clients)
        if (!client.done)
            ::shutdown(client.fd, SHUT_RDWR);
    m_wake.notify_all();
}

// Only leaves the request for the acceptor and returns before the reboot has happened. A second
// call before the acceptor looks replaces the first one's time.
void UnitServer::reboot(int milliseconds)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_running)
            return;
        m_rebootRequested = true;
        m_rebootMs = qMax(0, milliseconds);
    }
    m_log(QStringLiteral("fault: reboot %1 ms").arg(qMax(0, milliseconds)));
    wakeAcceptor();
}

bool UnitServer::isRebooting() const
{
    std::lock_guard lock(m_mutex);
    return m_rebooting || m_rebootRequested;
}

// Connections already open stay, even above a lower limit; only new ones are turned away, and 0
// turns away all.
void UnitServer::setMaxClients(int count)
{
    {
        std::lock_guard lock(m_mutex);
        m_maxClients = qMax(0, count);
    }
    m_log(QStringLiteral("limit: maxclients %1").arg(qMax(0, count)));
}

// Takes effect when a client starts to wait for its next request; a wait under way keeps its old
// deadline.
void UnitServer::setIdleTimeout(int milliseconds)
{
    m_idleMs = qMax(1, milliseconds);
    m_log(QStringLiteral("limit: idle %1 ms").arg(qMax(1, milliseconds)));
}

int UnitServer::maxClients() const
{
    std::lock_guard lock(m_mutex);
    return m_maxClients;
}

int UnitServer::idleTimeout() const { return m_idleMs; }

quint64 UnitServer::requestCount() const { return m_requests; }

quint64 UnitServer::acceptedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

int UnitServer::connectionCount() const
{
    std::lock_guard lock(m_mutex);
    return openClientsLocked();
}

// The caller must hold m_mutex, which guards the list. Finished clients that are not reaped yet do
// not count.
int UnitServer::openClientsLocked() const
{
    int open = 0;
    for (const Client &client : m_clients)
        open += client.done ? 0 : 1;
    return open;
}

// Joins finished client threads (or all of them) and closes their sockets;
// a socket is closed only once nothing can shut it down any more.
void UnitServer::reap(bool all)
{
    // Clients are moved out under the lock but joined without it: a client thread takes the same
    // lock in its delays, so joining with it held could wait for ever.
    std::list<Client> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            // Taken before the splice, after which the iterator walks the other list.
            auto next = std::next(it);
            if (all || it->done)
                finished.splice(finished.end(), m_clients, it);
            it = next;
        }
    }
    for (Client &client : finished) {
        if (client.thread.joinable())
            client.thread.join();
        ::close(client.fd);
    }
}

// Goes down: nothing listens and every connection is dropped; the unit
// forgets its counters and outputs as a power cycle would.
void UnitServer::beginReboot(int ms)
{
    // The listener goes first, so that no peer can connect again between the drop and the power
    // cycle.
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    dropConnections();
    {
        std::lock_guard lock(m_mutex);
        m_rebooting = true;
    }
    m_unit.powerCycle();
    m_log(QStringLiteral("reboot: every connection dropped, nothing listens for %1 ms").arg(ms));
}

bool UnitServer::endReboot()
{
    QString why;
    if (!listen(&why)) {
        m_log(QStringLiteral("reboot: cannot listen again on port %1: %2 (trying again)").arg(m_boundPort).arg(why));
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_rebooting = false;
    }
    m_log(QStringLiteral("reboot: listening again as a fresh unit"));
    return true;
}

// Each pass sleeps in poll, then handles stop, finished clients, reboot and accept in that order.
// Pending wake-ups are drained before the flags are read; as the flags are set before the pipe is
// written, a request that comes later leaves a new byte and is seen on the next pass.
void UnitServer::acceptLoop()
{
    using std::chrono::milliseconds;
    // While descriptors have run out, the listening socket is not watched
    // (it would wake the loop at once again with the connection that
    // cannot be taken): the next try comes after a wait that doubles from
    // 50 ms to 1 s.
    milliseconds backoff{0};
    Clock::time_point retryAt{};
    Clock::time_point upAgain{}; // the end of a reboot
    bool down = false;
    for (;;) {
        // Without a deadline to keep, it sleeps until a connection or a wake-up comes.
        int wait = -1;
        if (down || backoff.count() > 0)
            wait = int(qMax<qint64>(
                0, std::chrono::duration_cast<milliseconds>((down ? upAgain : retryAt) - Clock::now()).count()));
        const bool watching = m_listenFd >= 0 && !down && backoff.count() == 0;
        // poll skips an entry whose descriptor is -1, so the wake pipe keeps its place in the
        // array either way.
        pollfd fds[2] = {{watching ? m_listenFd : -1, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            return;
        if (fds[1].revents) {
            char bytes[64];
            while (::read(m_wakePipe[0], bytes, sizeof bytes) > 0) {
            }
        }
        if (m_stopping)
            return;
        reap(false);
        // -1 stands for no request, since 0 ms is a valid reboot.
        int rebootFor = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_rebootRequested) {
                m_rebootRequested = false;
                rebootFor = m_rebootMs;
            }
        }
        // A request during a reboot does not drop or reset anything again, it only sets a new end:
        // 500 ms asked for while down count from now.
        if (rebootFor >= 0) {
            if (!down)
                beginReboot(rebootFor);
            down = true;
            upAgain = Clock::now() + milliseconds(rebootFor);
            continue;
        }
        if (down) {
            if (Clock::now() < upAgain)
                continue;
            if (endReboot())
                down = false;
            else
                upAgain = Clock::now() + milliseconds(200);
            continue;
        }
        // During a back-off the listener is not polled and has no events to show, so the clock
        // alone decides when to try.
        if (backoff.count() > 0 ? Clock::now() >= retryAt : bool(fds[0].revents & POLLIN))
            accept(backoff, retryAt);
    }
}

// One accept on the non-blocking listening socket.
void UnitServer::accept(std::chrono::milliseconds &backoff, Clock::time_point &retryAt)
{
    using std::chrono::milliseconds;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // The new socket does not inherit the listener's non-blocking mode, and the client thread
    // relies on blocking sends.
    const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            if (backoff.count() == 0)
                m_log(QStringLiteral("cannot accept: %1 (waiting, 50 ms doubling to 1 s)")
                          .arg(QString::fromLocal8Bit(std::strerror(error))));
            // Gives 50, 100, 200, 400, 800 and then 1000 ms; only the first failure of such a run
            // is logged.
            backoff = backoff.count() > 0 ? std::min(2 * backoff, milliseconds(1000)) : milliseconds(50);
            retryAt = Clock::now() + backoff;
        } else {
            backoff = milliseconds(0); // nobody waiting any more, or a connection already gone
        }
        return;
    }
    if (backoff.count() > 0)
        m_log(QStringLiteral("accepting again"));
    backoff = milliseconds(0);
    // Without this, small writes could be held back and joined, which would blur the gaps of an
    // answer sent byte by byte.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const QString name = m_log.enabled() ? peerText(peer, peerLength) : QString();
    int cap;
    int open;
    {
        // Counted under one lock and added under another further down; that is enough, because
        // only this thread adds clients, so the number can only fall in between.
        std::lock_guard lock(m_mutex);
        cap = m_maxClients;
        open = openClientsLocked();
        if (open < cap)
            ++m_accepted;
    }
    if (open >= cap) {
        ::close(fd);
        m_log(QStringLiteral("%1 closed at once: %2 connections open (maxclients %3)").arg(name).arg(open).arg(cap));
        return;
    }
    // Held until the thread object is stored: serve() starts by taking this lock, so it cannot run
    // ahead of that. The reference given to the thread stays good because list elements do not
    // move.
    std::lock_guard lock(m_mutex);
    Client &client = m_clients.emplace_back();
    client.fd = fd;
    client.peer = name;
    try {
        client.thread = std::thread([this, &client] { serve(client); });
    } catch (const std::system_error &) {
        // No thread to be had: the connection goes as it came.
        ::shutdown(fd, SHUT_RDWR);
        // With no thread to finish it, the client is marked done here, and a later pass reaps it.
        client.done = true;
    }
}

// The client's thread: reads whole requests and answers each; the unit's
// state is read under its lock, the answer sent outside it.
void UnitServer::serve(Client &client)
{
    quint64 generation;
    {
        // Remembers the generation at the start; any later drop makes the two differ.
        std::lock_guard lock(m_mutex);
        generation = m_dropGeneration;
    }
    std::array<uint8_t, kHeaderLength + kMaxLength> request{};
    int served = 0;
    int previousId = -1;
    for (;;) {
        const int idle = m_idleMs;
        // One deadline covers header and body together, so a request that stops halfway also runs
        // into the idle time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(idle);
        Received got = readFully(client.fd, request.data(), kHeaderLength, deadline);
        const int length = word(&request[4]);
        // The length counts the unit id and the function code, hence at least 2. The upper limit
        // keeps the body, length - 1 bytes, inside the buffer.
        if (got == Received::Whole && (length < 2 || length > kMaxLength))
            got = Received::BadLength;
        if (got == Received::Whole)
            got = readFully(client.fd, request.data() + kHeaderLength, size_t(length - 1), deadline);
        if (got == Received::Idle)
            m_log(QStringLiteral("%1 closed: no whole request for %2 ms (idle time-out)").arg(client.peer).arg(idle));
        if (got == Received::BadLength)
            m_log(QStringLiteral("%1 closed: MBAP length %2").arg(client.peer).arg(length));
        if (got != Received::Whole)
            break;

        const int id = word(&request[0]);
        ++m_requests;
        // This copy decides on silence and delay. The call for the answer overwrites it with the
        // faults in force at that moment, so the frame is shaped by the same faults as the answer,
        // even if they changed during the delay.
        Faults now = m_unit.faults();
        QString outcome = QStringLiteral("no answer (silent)");
        bool gone = false;
        if (!now.silent) {
            if (now.delayMs > 0) {
                // Waits on the condition rather than sleeping, so that a drop or a stop ends the
                // delay at once; such a request is neither answered nor logged.
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, std::chrono::milliseconds(now.delayMs),
                                [&] { return m_dropGeneration != generation; });
                if (m_dropGeneration != generation)
                    break;
            }
            const Answer answer = m_unit.answer(request.data() + kHeaderLength, length - 1, &now);
            // The first request has no predecessor, so its own id less one is handed over instead.
            const QByteArray frame = frameOf(request.data(), answer.pdu, now, previousId < 0 ? id - 1 : previousId);
            gone = !send(client.fd, deliveryOf(frame, now), generation);
            if (m_log.enabled())
                outcome = sentText(request.data(), answer, frame, now)
                          + (gone ? QStringLiteral(" [not all sent]") : QString());
        }
        // A request left without an answer also becomes the previous one and counts towards
        // closeafter.
        previousId = id;
        ++served;
        if (m_log.enabled())
            m_log(client.peer + QLatin1Char(' ') + requestText(request.data(), length) + QLatin1String(" -> ")
                  + outcome);
        if (gone)
            break;
        if (now.closeAfter > 0 && served >= now.closeAfter) {
            m_log(QStringLiteral("%1 closed after %2 requests (closeafter %3)")
                      .arg(client.peer)
                      .arg(served)
                      .arg(now.closeAfter));
            break;
        }
    }
    // The peer learns of the end now, not when the socket is reaped.
    ::shutdown(client.fd, SHUT_RDWR);
    // Comes after the last use of the socket, for from here on the acceptor may join this thread
    // and close it. The wake-up makes that happen soon, not only when the next connection arrives.
    client.done = true;
    wakeAcceptor();
}

// Sends the delivery, byte by byte when it has a gap; false when the client
// went or the connection was dropped meanwhile.
bool UnitServer::send(int fd, const Delivery &delivery, quint64 generation)
{
    const QByteArray &all = delivery.bytes;
    if (delivery.byteGapMs <= 0)
        return writeFully(fd, all.constData(), size_t(all.size()));
    for (qsizetype i = 0; i < all.size(); ++i) {
        // No gap before the first byte: 5 bytes with a gap of 20 ms take about 80 ms.
        if (i > 0) {
            std::unique_lock lock(m_mutex);
            if (m_wake.wait_for(lock, std::chrono::milliseconds(delivery.byteGapMs),
                                [&] { return m_dropGeneration != generation; }))
                return false;
        }
        if (!writeFully(fd, all.constData() + i, 1))
            return false;
    }
    return true;
}

} // namespace unitsim
