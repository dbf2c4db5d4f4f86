#include "unitsimulator.h"

#include <QByteArray>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInputs = 16;
constexpr int kRelays = 8;
constexpr int kTrs = 2;
constexpr int kCoils = kRelays + kTrs;
constexpr int kRegisters = 2 * kInputs;
constexpr int kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr int kMaxLength = 254;  // of the MBAP length: unit id and a PDU of 253
constexpr int kWrongUnit = 7;
constexpr int kWrongProtocol = 7;

// Function codes and exception codes as the Modbus application protocol
// names them.
enum Function : uint8_t {
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0F,
    WriteMultipleRegisters = 0x10,
    ReadDeviceId = 0x2B,
};
constexpr uint8_t kMeiDeviceId = 0x0E;
enum Exception : uint8_t { IllegalFunction = 1, IllegalDataAddress = 2, IllegalDataValue = 3 };

int word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

// The caps of the Modbus application protocol for one request.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

enum class Received { Whole, Closed, Idle, BadLength };

// Exactly length bytes, the first of them before the deadline.
Received readFully(int fd, uint8_t *buffer, size_t length, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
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

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

} // namespace

struct UnitSimulator::Impl {
    struct Client {
        int fd = -1;
        QString peer; // host:port, for the log
        std::thread thread;
        std::atomic<bool> done{false};
    };

    // What changes the answers; clearFaults() puts back the defaults.
    struct Faults {
        Faults() { exceptions.fill(-1); }
        std::array<int16_t, 256> exceptions;
        bool wrongUnit = false;
        bool badProtocol = false;
        bool staleTransaction = false;
        bool twice = false;
        bool cutShort = false;
        bool noExceptionCode = false;
        int splitMs = 0;
        int closeAfter = 0;
        int lengthDelta = 0;
        int delayMs = 0;
        bool silent = false;
        bool identity = true;
        std::array<bool, kCoils> refuses{};
    };

    // One answer as built from the state: its PDU and, for the log, what
    // its values say.
    struct Answer {
        QByteArray pdu;
        QString values;
    };

    // Guards the state below. Nothing that can block or wait (a send, a
    // delay, the log) runs under it, so one client that stops reading or
    // asks for nonsense cannot stall the others or stop().
    mutable std::mutex mutex;
    std::condition_variable wake; // cuts answer delays and splits short at stop and drop
    std::mutex logMutex;          // keeps log calls one at a time
    Options options;
    std::array<uint8_t, kInputs> inputs{};
    std::array<qint32, kInputs> counters{};
    std::array<uint8_t, kCoils> coils{};
    Faults faults;
    int maxClients = 64;
    int idleMs = 60000;
    quint64 requests = 0;
    quint64 accepted = 0;
    quint64 dropGeneration = 0;
    bool rebootRequested = false;
    int rebootMs = 0;
    bool rebooting = false;

    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    int listenFd = -1; // the acceptor's while it runs
    int wakePipe[2] = {-1, -1};
    quint16 boundPort = 0;
    std::thread acceptThread;
    std::list<Client> clients;

    int eventFd = -1;
    std::vector<sockaddr_in6> eventTargets;

    Impl(const Options &o) : options(o)
    {
        boundPort = o.port;
        eventFd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (eventFd >= 0) {
            const int off = 0;
            ::setsockopt(eventFd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        setEventTarget(o.eventHost, o.eventPort);
    }

    ~Impl()
    {
        if (eventFd >= 0)
            ::close(eventFd);
    }

    void log(const QString &line)
    {
        if (!options.log)
            return;
        std::lock_guard lock(logMutex);
        options.log(line);
    }

    // Changes the faults under the lock and tells the log outside it.
    template<typename Change>
    void setFault(const QString &what, Change &&change)
    {
        {
            std::lock_guard lock(mutex);
            change(faults);
        }
        log(QStringLiteral("fault: ") + what);
    }

    // Resolved outside the mutex: a name lookup can take long. The event
    // socket is dual-stack, so IPv4 targets go as mapped addresses.
    static std::optional<sockaddr_in6> resolveTarget(const QString &host, quint16 port)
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

    void setEventTarget(const QString &host, quint16 port)
    {
        const std::optional<sockaddr_in6> target = resolveTarget(host, port);
        std::lock_guard lock(mutex);
        eventTargets.clear();
        if (target)
            eventTargets.push_back(*target);
    }

    void addEventTarget(const QString &host, quint16 port)
    {
        if (const std::optional<sockaddr_in6> target = resolveTarget(host, port)) {
            std::lock_guard lock(mutex);
            eventTargets.push_back(*target);
        }
    }

    void sendEvent(const QByteArray &text)
    {
        std::vector<sockaddr_in6> targets;
        {
            std::lock_guard lock(mutex);
            targets = eventTargets;
        }
        if (eventFd < 0)
            return;
        for (const sockaddr_in6 &target : targets)
            ::sendto(eventFd, text.constData(), size_t(text.size()), 0, reinterpret_cast<const sockaddr *>(&target),
                     sizeof target);
    }

    static QByteArray eventText(int index, bool on, qint32 count)
    {
        return QStringLiteral("DI%1 %2 CNT=%3")
            .arg(index + 1, 2, 10, QLatin1Char('0'))
            .arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"))
            .arg(count)
            .toLatin1();
    }

    static qint32 plus(qint32 value, quint32 n) { return qint32(quint32(value) + n); }

    // Returns the event text for a change, empty when nothing changed.
    QByteArray changeInput(int index, bool on)
    {
        std::lock_guard lock(mutex);
        if (bool(inputs[size_t(index)]) == on)
            return {};
        inputs[size_t(index)] = on ? 1 : 0;
        if (on)
            counters[size_t(index)] = plus(counters[size_t(index)], 1);
        return eventText(index, on, counters[size_t(index)]);
    }

    // The whole pulse is one change of the counter under the lock, so that no
    // reading sees it half done however long it is; its 2n events are made
    // and sent afterwards, outside the lock.
    void pulseInput(int index, int times)
    {
        times = qBound(0, times, kMaxPulses);
        bool initial;
        qint32 before;
        {
            std::lock_guard lock(mutex);
            initial = inputs[size_t(index)];
            before = counters[size_t(index)];
            counters[size_t(index)] = plus(before, quint32(times));
        }
        for (int i = 1; i <= times; ++i) {
            // Off first for an input that is on: the count rises with the edge.
            sendEvent(eventText(index, !initial, initial ? plus(before, quint32(i - 1)) : plus(before, quint32(i))));
            sendEvent(eventText(index, initial, plus(before, quint32(i))));
        }
    }

    bool listen(QString *error)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *found = nullptr;
        const QByteArray service = QByteArray::number(boundPort);
        const int rc = ::getaddrinfo(options.listenAddress.toUtf8().constData(), service.constData(), &hints, &found);
        if (rc != 0) {
            *error = QStringLiteral("%1: %2").arg(options.listenAddress, QString::fromLocal8Bit(gai_strerror(rc)));
            return false;
        }
        const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const bool bound = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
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
        boundPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                                      : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        listenFd = fd;
        return true;
    }

    bool start(QString *error)
    {
        if (running)
            return true;
        QString why;
        if (!listen(&why)) {
            if (error)
                *error = why;
            return false;
        }
        if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(errno));
            ::close(listenFd);
            listenFd = -1;
            return false;
        }
        stopping = false;
        running = true;
        acceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void wakeAcceptor()
    {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    }

    void stop()
    {
        if (!running)
            return;
        stopping = true;
        wakeAcceptor();
        acceptThread.join();
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        dropConnections();
        reap(true);
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
        {
            std::lock_guard lock(mutex);
            rebooting = rebootRequested = false;
        }
        running = false;
    }

    void dropConnections()
    {
        std::lock_guard lock(mutex);
        ++dropGeneration;
        for (Client &client : clients)
            if (!client.done)
                ::shutdown(client.fd, SHUT_RDWR);
        wake.notify_all();
    }

    int openClientsLocked() const
    {
        int open = 0;
        for (const Client &client : clients)
            open += client.done ? 0 : 1;
        return open;
    }

    // Joins finished client threads (or all of them) and closes their sockets;
    // a socket is closed only once nothing can shut it down any more.
    void reap(bool all)
    {
        std::list<Client> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = clients.begin(); it != clients.end();) {
                auto next = std::next(it);
                if (all || it->done)
                    finished.splice(finished.end(), clients, it);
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
    void beginReboot(int ms)
    {
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        dropConnections();
        {
            std::lock_guard lock(mutex);
            rebooting = true;
            counters.fill(0);
            coils.fill(0);
        }
        log(QStringLiteral("reboot: every connection dropped, nothing listens for %1 ms").arg(ms));
    }

    bool endReboot()
    {
        QString why;
        if (!listen(&why)) {
            log(QStringLiteral("reboot: cannot listen again on port %1: %2 (trying again)").arg(boundPort).arg(why));
            return false;
        }
        {
            std::lock_guard lock(mutex);
            rebooting = false;
        }
        log(QStringLiteral("reboot: listening again as a fresh unit"));
        return true;
    }

    void acceptLoop()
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
            int wait = -1;
            if (down || backoff.count() > 0)
                wait = int(qMax<qint64>(
                    0, std::chrono::duration_cast<milliseconds>((down ? upAgain : retryAt) - Clock::now()).count()));
            const bool watching = listenFd >= 0 && !down && backoff.count() == 0;
            pollfd fds[2] = {{watching ? listenFd : -1, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, wait) < 0 && errno != EINTR)
                return;
            if (fds[1].revents) {
                char bytes[64];
                while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
                }
            }
            if (stopping)
                return;
            reap(false);
            int rebootFor = -1;
            {
                std::lock_guard lock(mutex);
                if (rebootRequested) {
                    rebootRequested = false;
                    rebootFor = rebootMs;
                }
            }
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
            if (backoff.count() > 0 ? Clock::now() >= retryAt : bool(fds[0].revents & POLLIN))
                accept(backoff, retryAt);
        }
    }

    // One accept on the non-blocking listening socket.
    void accept(std::chrono::milliseconds &backoff, Clock::time_point &retryAt)
    {
        using std::chrono::milliseconds;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                if (backoff.count() == 0)
                    log(QStringLiteral("cannot accept: %1 (waiting, 50 ms doubling to 1 s)")
                            .arg(QString::fromLocal8Bit(std::strerror(error))));
                backoff = backoff.count() > 0 ? std::min(2 * backoff, milliseconds(1000)) : milliseconds(50);
                retryAt = Clock::now() + backoff;
            } else {
                backoff = milliseconds(0); // nobody waiting any more, or a connection already gone
            }
            return;
        }
        if (backoff.count() > 0)
            log(QStringLiteral("accepting again"));
        backoff = milliseconds(0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const QString name = options.log ? peerText(peer, peerLength) : QString();
        int cap;
        int open;
        {
            std::lock_guard lock(mutex);
            cap = maxClients;
            open = openClientsLocked();
            if (open < cap)
                ++accepted;
        }
        if (open >= cap) {
            ::close(fd);
            log(QStringLiteral("%1 closed at once: %2 connections open (maxclients %3)").arg(name).arg(open).arg(cap));
            return;
        }
        std::lock_guard lock(mutex);
        Client &client = clients.emplace_back();
        client.fd = fd;
        client.peer = name;
        try {
            client.thread = std::thread([this, &client] { serve(client); });
        } catch (const std::system_error &) {
            // No thread to be had: the connection goes as it came.
            ::shutdown(fd, SHUT_RDWR);
            client.done = true;
        }
    }

    // The client's thread: reads whole requests and answers each; the state
    // is read under the lock, the answer sent outside it.
    void serve(Client &client)
    {
        quint64 generation;
        {
            std::lock_guard lock(mutex);
            generation = dropGeneration;
        }
        std::array<uint8_t, kHeaderLength + kMaxLength> request{};
        int served = 0;
        int previousId = -1;
        for (;;) {
            int idle;
            {
                std::lock_guard lock(mutex);
                idle = idleMs;
            }
            const auto deadline = Clock::now() + std::chrono::milliseconds(idle);
            Received got = readFully(client.fd, request.data(), kHeaderLength, deadline);
            const int length = word(&request[4]);
            if (got == Received::Whole && (length < 2 || length > kMaxLength))
                got = Received::BadLength;
            if (got == Received::Whole)
                got = readFully(client.fd, request.data() + kHeaderLength, size_t(length - 1), deadline);
            if (got == Received::Idle)
                log(QStringLiteral("%1 closed: no whole request for %2 ms (idle time-out)").arg(client.peer).arg(idle));
            if (got == Received::BadLength)
                log(QStringLiteral("%1 closed: MBAP length %2").arg(client.peer).arg(length));
            if (got != Received::Whole)
                break;

            const int id = word(&request[0]);
            Faults now;
            {
                std::lock_guard lock(mutex);
                ++requests;
                now = faults;
            }
            QString outcome = QStringLiteral("no answer (silent)");
            bool gone = false;
            if (!now.silent) {
                if (now.delayMs > 0) {
                    std::unique_lock lock(mutex);
                    wake.wait_for(lock, std::chrono::milliseconds(now.delayMs),
                                  [&] { return dropGeneration != generation; });
                    if (dropGeneration != generation)
                        break;
                }
                Answer answer;
                {
                    std::lock_guard lock(mutex);
                    now = faults;
                    answer = answerLocked(request.data(), length, now);
                }
                const QByteArray frame = frameOf(request.data(), answer.pdu, now, previousId < 0 ? id - 1 : previousId);
                gone = !send(client.fd, frame, now, generation);
                if (options.log)
                    outcome = sentText(request.data(), answer, frame, now)
                              + (gone ? QStringLiteral(" [not all sent]") : QString());
            }
            previousId = id;
            ++served;
            if (options.log)
                log(client.peer + QLatin1Char(' ') + requestText(request.data(), length) + QLatin1String(" -> ") + outcome);
            if (gone)
                break;
            if (now.closeAfter > 0 && served >= now.closeAfter) {
                log(QStringLiteral("%1 closed after %2 requests (closeafter %3)")
                        .arg(client.peer)
                        .arg(served)
                        .arg(now.closeAfter));
                break;
            }
        }
        // The peer learns of the end now, not when the socket is reaped.
        ::shutdown(client.fd, SHUT_RDWR);
        client.done = true;
        wakeAcceptor();
    }

    // The answer's MBAP header in front of its PDU, as the faults shape it.
    static QByteArray frameOf(const uint8_t *request, QByteArray pdu, const Faults &f, int previousId)
    {
        if (f.noExceptionCode && pdu.size() == 2 && (uint8_t(pdu[0]) & 0x80))
            pdu.chop(1);
        if (f.cutShort && pdu.size() > 1)
            pdu.chop(1);
        const int id = f.staleTransaction ? previousId & 0xffff : word(request);
        const int protocol = f.badProtocol ? kWrongProtocol : 0;
        const int length = qBound(0, int(pdu.size()) + 1 + f.lengthDelta, 0xffff);
        const int unit = f.wrongUnit ? (request[6] == kWrongUnit ? kWrongUnit + 1 : kWrongUnit) : request[6];
        QByteArray frame;
        frame.reserve(kHeaderLength + pdu.size());
        for (int field : {id, protocol, length})
            frame.append(char(field >> 8)).append(char(field & 0xff));
        frame.append(char(unit)).append(pdu);
        return frame;
    }

    // Sends the frame (twice when so asked), byte by byte when split; false
    // when the client went or the connection was dropped meanwhile.
    bool send(int fd, const QByteArray &frame, const Faults &f, quint64 generation)
    {
        const QByteArray all = f.twice ? frame + frame : frame;
        if (f.splitMs <= 0)
            return writeFully(fd, all.constData(), size_t(all.size()));
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (i > 0) {
                std::unique_lock lock(mutex);
                if (wake.wait_for(lock, std::chrono::milliseconds(f.splitMs),
                                  [&] { return dropGeneration != generation; }))
                    return false;
            }
            if (!writeFully(fd, all.constData() + i, 1))
                return false;
        }
        return true;
    }

    static QString peerText(const sockaddr_storage &peer, socklen_t length)
    {
        char host[NI_MAXHOST];
        char service[NI_MAXSERV];
        if (::getnameinfo(reinterpret_cast<const sockaddr *>(&peer), length, host, sizeof host, service,
                          sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            return QStringLiteral("?");
        const QString h = QString::fromLatin1(host);
        return (h.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2"))
            .arg(h, QString::fromLatin1(service));
    }

    // FCnn start=A count=N, as the component's trace names a request; a
    // request too short for its function says so, an unknown function is
    // named alone.
    static QString requestText(const uint8_t *request, int length)
    {
        const int function = request[7];
        const int pduLength = length - 1;
        QString text = QStringLiteral("FC%1").arg(function, 2, 10, QLatin1Char('0'));
        const QString shortText = QStringLiteral(" (short: %1 bytes)").arg(pduLength);
        switch (function) {
        case ReadDeviceId:
            if (pduLength < 4)
                return text + shortText;
            return text + QStringLiteral(" start=%1 count=%2").arg(request[10]).arg(3 - qMin(3, int(request[10])));
        case ReadCoils:
        case ReadDiscreteInputs:
        case ReadHoldingRegisters:
        case ReadInputRegisters:
        case WriteSingleCoil:
        case WriteSingleRegister:
        case WriteMultipleCoils:
        case WriteMultipleRegisters:
            break;
        default:
            return text;
        }
        if (pduLength < 5)
            return text + shortText;
        const int address = word(request + 8);
        if (function == WriteSingleCoil) {
            // On and off as the trace shows them; anything else as it came.
            const int value = word(request + 10);
            return text + QStringLiteral(" start=%1 count=1 value=%2").arg(address).arg(value == 0xFF00 ? 1 : value);
        }
        if (function == WriteSingleRegister)
            return text + QStringLiteral(" start=%1 count=1 value=%2").arg(address).arg(word(request + 10));
        return text + QStringLiteral(" start=%1 count=%2").arg(address).arg(word(request + 10));
    }

    // What was sent, read back from the frame: the exception or the values,
    // and in brackets every way in which the frame departs from a good one.
    static QString sentText(const uint8_t *request, const Answer &answer, const QByteArray &frame, const Faults &f)
    {
        const auto *bytes = reinterpret_cast<const uint8_t *>(frame.constData());
        const qsizetype pduSize = frame.size() - kHeaderLength;
        QStringList notes;
        if (word(bytes) != word(request))
            notes << QStringLiteral("transaction id %1 for %2").arg(word(bytes)).arg(word(request));
        if (word(bytes + 2) != 0)
            notes << QStringLiteral("protocol id %1").arg(word(bytes + 2));
        if (word(bytes + 4) != pduSize + 1)
            notes << QStringLiteral("MBAP length %1 for %2 bytes").arg(word(bytes + 4)).arg(pduSize + 1);
        if (bytes[6] != request[6])
            notes << QStringLiteral("unit id %1").arg(bytes[6]);
        QString text;
        if (pduSize < 1) {
            text = QStringLiteral("no function");
        } else if (bytes[7] & 0x80) {
            text = pduSize >= 2 ? QStringLiteral("exception %1").arg(bytes[8]) : QStringLiteral("exception without code");
        } else {
            text = answer.values;
            if (pduSize < answer.pdu.size())
                notes << QStringLiteral("cut short: %1 of %2 bytes").arg(pduSize).arg(answer.pdu.size());
        }
        if (f.twice)
            notes << QStringLiteral("sent twice");
        if (f.splitMs > 0)
            notes << QStringLiteral("a byte every %1 ms").arg(f.splitMs);
        return notes.isEmpty() ? text : text + QStringLiteral(" [%1]").arg(notes.join(QStringLiteral(", ")));
    }

    static Answer exception(uint8_t function, int code)
    {
        Answer answer;
        answer.pdu.append(char(function | 0x80)).append(char(code));
        return answer;
    }

    static QString bitText(const uint8_t *table, int address, int count)
    {
        QString text(count, QLatin1Char('0'));
        for (int i = 0; i < count; ++i)
            if (table[address + i])
                text[i] = QLatin1Char('1');
        return text;
    }

    static void packBits(QByteArray &pdu, const uint8_t *table, int address, int count)
    {
        pdu.append(char((count + 7) / 8));
        for (int i = 0; i < count; i += 8) {
            uint8_t byte = 0;
            for (int b = 0; b < 8 && i + b < count; ++b)
                byte |= uint8_t(table[address + i + b] ? 1 : 0) << b;
            pdu.append(char(byte));
        }
    }

    uint16_t registerLocked(int index) const
    {
        const quint32 bits = quint32(counters[size_t(index / 2)]);
        return uint16_t(index % 2 == 0 ? bits >> 16 : bits & 0xffff);
    }

    // Writes the coils the request asks for, except those that refuse.
    void writeCoilLocked(int address, bool on, const Faults &f)
    {
        if (!f.refuses[size_t(address)])
            coils[size_t(address)] = on ? 1 : 0;
    }

    // The answer to one request, framed here for every function: counts
    // before addresses, as Modbus servers commonly check them. Callers hold
    // the mutex; nothing here waits.
    Answer answerLocked(const uint8_t *request, int length, const Faults &f)
    {
        const uint8_t *pdu = request + kHeaderLength;
        const int pduLength = length - 1;
        const uint8_t function = pdu[0];
        if (f.exceptions[function] >= 0)
            return exception(function, f.exceptions[function]);
        const int address = pduLength >= 5 ? word(pdu + 1) : 0;
        const int count = pduLength >= 5 ? word(pdu + 3) : 0;
        Answer answer;
        answer.pdu.append(char(function));
        switch (function) {
        case ReadCoils:
        case ReadDiscreteInputs: {
            if (pduLength < 5 || count < 1 || count > kMaxReadBits)
                return exception(function, IllegalDataValue);
            const bool outputs = function == ReadCoils;
            if (address + count > (outputs ? kCoils : kInputs))
                return exception(function, IllegalDataAddress);
            const uint8_t *table = outputs ? coils.data() : inputs.data();
            packBits(answer.pdu, table, address, count);
            answer.values = bitText(table, address, count);
            return answer;
        }
        case ReadHoldingRegisters:
        case ReadInputRegisters: {
            if (pduLength < 5 || count < 1 || count > kMaxReadRegisters)
                return exception(function, IllegalDataValue);
            // The unit has input registers only.
            if (function == ReadHoldingRegisters || address + count > kRegisters)
                return exception(function, IllegalDataAddress);
            answer.pdu.append(char(2 * count));
            QStringList words;
            for (int i = 0; i < count; ++i) {
                const uint16_t value = registerLocked(address + i);
                answer.pdu.append(char(value >> 8)).append(char(value & 0xff));
                words << QString::number(value);
            }
            answer.values = words.join(QLatin1Char(' '));
            return answer;
        }
        case WriteSingleCoil: {
            if (pduLength < 5)
                return exception(function, IllegalDataValue);
            if (address >= kCoils)
                return exception(function, IllegalDataAddress);
            if (count != 0xFF00 && count != 0)
                return exception(function, IllegalDataValue);
            writeCoilLocked(address, count == 0xFF00, f);
            answer.pdu = QByteArray(reinterpret_cast<const char *>(pdu), 5);
            answer.values = QStringLiteral("ok, holds %1").arg(coils[size_t(address)]);
            return answer;
        }
        case WriteSingleRegister:
            if (pduLength < 5)
                return exception(function, IllegalDataValue);
            return exception(function, IllegalDataAddress);
        case WriteMultipleCoils: {
            if (pduLength < 6 || count < 1 || count > kMaxWriteBits || pdu[5] != (count + 7) / 8
                || pduLength < 6 + pdu[5])
                return exception(function, IllegalDataValue);
            if (address + count > kCoils)
                return exception(function, IllegalDataAddress);
            for (int i = 0; i < count; ++i)
                writeCoilLocked(address + i, (pdu[6 + i / 8] >> (i % 8)) & 1, f);
            answer.pdu = QByteArray(reinterpret_cast<const char *>(pdu), 5);
            answer.values = QStringLiteral("ok, holds %1").arg(bitText(coils.data(), address, count));
            return answer;
        }
        case WriteMultipleRegisters:
            if (pduLength < 6 || count < 1 || count > kMaxWriteRegisters || pdu[5] != 2 * count
                || pduLength < 6 + pdu[5])
                return exception(function, IllegalDataValue);
            return exception(function, IllegalDataAddress);
        case ReadDeviceId:
            return identityLocked(pdu, pduLength, f);
        default:
            return exception(function, IllegalFunction);
        }
    }

    Answer identityLocked(const uint8_t *pdu, int pduLength, const Faults &f) const
    {
        if (!f.identity)
            return exception(ReadDeviceId, IllegalFunction);
        if (pduLength < 4)
            return exception(ReadDeviceId, IllegalDataValue);
        if (pdu[1] != kMeiDeviceId)
            return exception(ReadDeviceId, IllegalFunction);
        const uint8_t code = pdu[2];
        const uint8_t first = pdu[3];
        if (code < 1 || code > 4 || (code == 4 && first > 2))
            return exception(ReadDeviceId, IllegalDataAddress);
        const std::array<QByteArray, 3> objects = {options.vendor.toUtf8(), options.product.toUtf8(),
                                                   options.revision.toUtf8()};
        Answer answer;
        answer.pdu = QByteArray("\x2B\x0E\x00\x01\x00\x00\x00", 7);
        answer.pdu[2] = char(code);
        const int from = code == 4 ? first : (first <= 2 ? first : 0);
        const int to = code == 4 ? first : 2;
        QStringList values;
        for (int id = from; id <= to; ++id) {
            const QByteArray value = objects[size_t(id)].left(64);
            answer.pdu.append(char(id)).append(char(value.size())).append(value);
            answer.pdu[6] = char(answer.pdu[6] + 1);
            values << QString::fromUtf8(value);
        }
        answer.values = QLatin1Char('"') + values.join(QLatin1Char(' ')) + QLatin1Char('"');
        return answer;
    }

    QString faultTextLocked() const
    {
        QStringList parts;
        for (int fc = 0; fc < 256; ++fc)
            if (faults.exceptions[size_t(fc)] >= 0)
                parts << QStringLiteral("except %1 %2").arg(fc).arg(faults.exceptions[size_t(fc)]);
        auto flag = [&](bool on, const char *name) {
            if (on)
                parts << QLatin1String(name) + QLatin1String(" on");
        };
        auto number = [&](int value, const char *name) {
            if (value != 0)
                parts << QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(value);
        };
        flag(faults.wrongUnit, "wrongunit");
        flag(faults.badProtocol, "badproto");
        flag(faults.staleTransaction, "staletid");
        flag(faults.twice, "twice");
        number(faults.splitMs, "split");
        number(faults.closeAfter, "closeafter");
        flag(faults.cutShort, "cutshort");
        flag(faults.noExceptionCode, "nocode");
        number(faults.lengthDelta, "badlength");
        number(faults.delayMs, "delay");
        flag(faults.silent, "silent");
        if (!faults.identity)
            parts << QStringLiteral("identity off");
        for (int i = 0; i < kCoils; ++i)
            if (faults.refuses[size_t(i)])
                parts << (i < kRelays ? QStringLiteral("refuse do %1 on").arg(i + 1)
                                      : QStringLiteral("refuse tr %1 on").arg(i - kRelays + 1));
        if (rebooting || rebootRequested)
            parts << QStringLiteral("rebooting");
        return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
    }
};

namespace {
bool inRange(int channel, int count) { return channel >= 1 && channel <= count; }
} // namespace

UnitSimulator::UnitSimulator() : UnitSimulator(Options{}) {}
UnitSimulator::UnitSimulator(const Options &options) : d(std::make_unique<Impl>(options)) {}
UnitSimulator::~UnitSimulator() { stop(); }

bool UnitSimulator::start(QString *error) { return d->start(error); }
void UnitSimulator::stop() { d->stop(); }
bool UnitSimulator::isRunning() const { return d->running; }
quint16 UnitSimulator::port() const { return d->boundPort; }

void UnitSimulator::setInput(int channel, bool on)
{
    if (!inRange(channel, kInputs))
        return;
    const QByteArray event = d->changeInput(channel - 1, on);
    if (!event.isEmpty())
        d->sendEvent(event);
}

bool UnitSimulator::input(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kInputs) && d->inputs[size_t(channel - 1)];
}

void UnitSimulator::pulseInput(int channel, int times)
{
    if (inRange(channel, kInputs))
        d->pulseInput(channel - 1, times);
}

void UnitSimulator::setCounter(int channel, qint32 value)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kInputs))
        d->counters[size_t(channel - 1)] = value;
}

qint32 UnitSimulator::counter(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kInputs) ? d->counters[size_t(channel - 1)] : 0;
}

bool UnitSimulator::relay(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kRelays) && d->coils[size_t(channel - 1)];
}

bool UnitSimulator::tr(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kTrs) && d->coils[size_t(kRelays + channel - 1)];
}

void UnitSimulator::setRelay(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->coils[size_t(channel - 1)] = on ? 1 : 0;
}

void UnitSimulator::setTr(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kTrs))
        d->coils[size_t(kRelays + channel - 1)] = on ? 1 : 0;
}

void UnitSimulator::setRelayRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->faults.refuses[size_t(channel - 1)] = refuses;
}

void UnitSimulator::setTrRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kTrs))
        d->faults.refuses[size_t(kRelays + channel - 1)] = refuses;
}

void UnitSimulator::setAnswerDelay(int milliseconds)
{
    std::lock_guard lock(d->mutex);
    d->faults.delayMs = qMax(0, milliseconds);
}

void UnitSimulator::setSilent(bool silent)
{
    std::lock_guard lock(d->mutex);
    d->faults.silent = silent;
}

void UnitSimulator::dropConnections() { d->dropConnections(); }

void UnitSimulator::setIdentityEnabled(bool enabled)
{
    std::lock_guard lock(d->mutex);
    d->faults.identity = enabled;
}

void UnitSimulator::setIdentity(const QString &vendor, const QString &product, const QString &revision)
{
    std::lock_guard lock(d->mutex);
    d->options.vendor = vendor;
    d->options.product = product;
    d->options.revision = revision;
}

void UnitSimulator::setMaxClients(int count)
{
    {
        std::lock_guard lock(d->mutex);
        d->maxClients = qMax(0, count);
    }
    d->log(QStringLiteral("limit: maxclients %1").arg(qMax(0, count)));
}

void UnitSimulator::setIdleTimeout(int milliseconds)
{
    {
        std::lock_guard lock(d->mutex);
        d->idleMs = qMax(1, milliseconds);
    }
    d->log(QStringLiteral("limit: idle %1 ms").arg(qMax(1, milliseconds)));
}

int UnitSimulator::maxClients() const
{
    std::lock_guard lock(d->mutex);
    return d->maxClients;
}

int UnitSimulator::idleTimeout() const
{
    std::lock_guard lock(d->mutex);
    return d->idleMs;
}

void UnitSimulator::setException(int function, int code)
{
    if (function < 0 || function > 255)
        return;
    code = code < 0 ? -1 : qMin(code, 255);
    const QString what = code < 0 ? QStringLiteral("except %1 off").arg(function)
                                  : QStringLiteral("except %1 %2").arg(function).arg(code);
    d->setFault(what, [&](Impl::Faults &f) { f.exceptions[size_t(function)] = int16_t(code); });
}

void UnitSimulator::setWrongUnit(bool on)
{
    d->setFault(QStringLiteral("wrongunit ") + onOff(on), [&](Impl::Faults &f) { f.wrongUnit = on; });
}

void UnitSimulator::setBadProtocol(bool on)
{
    d->setFault(QStringLiteral("badproto ") + onOff(on), [&](Impl::Faults &f) { f.badProtocol = on; });
}

void UnitSimulator::setStaleTransaction(bool on)
{
    d->setFault(QStringLiteral("staletid ") + onOff(on), [&](Impl::Faults &f) { f.staleTransaction = on; });
}

void UnitSimulator::setTwice(bool on)
{
    d->setFault(QStringLiteral("twice ") + onOff(on), [&](Impl::Faults &f) { f.twice = on; });
}

void UnitSimulator::setSplit(int milliseconds)
{
    milliseconds = qMax(0, milliseconds);
    d->setFault(QStringLiteral("split %1").arg(milliseconds), [&](Impl::Faults &f) { f.splitMs = milliseconds; });
}

void UnitSimulator::setCloseAfter(int requests)
{
    requests = qMax(0, requests);
    d->setFault(QStringLiteral("closeafter %1").arg(requests), [&](Impl::Faults &f) { f.closeAfter = requests; });
}

void UnitSimulator::setCutShort(bool on)
{
    d->setFault(QStringLiteral("cutshort ") + onOff(on), [&](Impl::Faults &f) { f.cutShort = on; });
}

void UnitSimulator::setNoExceptionCode(bool on)
{
    d->setFault(QStringLiteral("nocode ") + onOff(on), [&](Impl::Faults &f) { f.noExceptionCode = on; });
}

void UnitSimulator::setLengthError(int delta)
{
    d->setFault(QStringLiteral("badlength %1").arg(delta), [&](Impl::Faults &f) { f.lengthDelta = delta; });
}

void UnitSimulator::reboot(int milliseconds)
{
    {
        std::lock_guard lock(d->mutex);
        if (!d->running)
            return;
        d->rebootRequested = true;
        d->rebootMs = qMax(0, milliseconds);
    }
    d->log(QStringLiteral("fault: reboot %1 ms").arg(qMax(0, milliseconds)));
    d->wakeAcceptor();
}

bool UnitSimulator::isRebooting() const
{
    std::lock_guard lock(d->mutex);
    return d->rebooting || d->rebootRequested;
}

void UnitSimulator::clearFaults()
{
    d->setFault(QStringLiteral("clear"), [](Impl::Faults &f) { f = Impl::Faults(); });
}

QString UnitSimulator::faultText() const
{
    std::lock_guard lock(d->mutex);
    return d->faultTextLocked();
}

void UnitSimulator::setEventTarget(const QString &host, quint16 port) { d->setEventTarget(host, port); }
void UnitSimulator::addEventTarget(const QString &host, quint16 port) { d->addEventTarget(host, port); }
void UnitSimulator::sendEvent(const QString &text) { d->sendEvent(text.toUtf8()); }

quint64 UnitSimulator::requestCount() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

quint64 UnitSimulator::acceptedCount() const
{
    std::lock_guard lock(d->mutex);
    return d->accepted;
}

int UnitSimulator::connectionCount() const
{
    std::lock_guard lock(d->mutex);
    return d->openClientsLocked();
}
