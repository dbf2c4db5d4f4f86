#include "unitsimulator.h"

#include <modbus.h>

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
#include <thread>
#include <vector>

namespace {

constexpr int kInputs = 16;
constexpr int kRelays = 8;
constexpr int kTrs = 2;
constexpr int kCoils = kRelays + kTrs;
constexpr int kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr uint8_t kReadDeviceId = 0x2B;
constexpr uint8_t kMeiDeviceId = 0x0E;

bool readFully(int fd, uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void writeFully(int fd, const uint8_t *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, buffer + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

} // namespace

struct UnitSimulator::Impl {
    struct Client {
        int fd = -1;
        QString peer; // host:port, for the log
        std::thread thread;
        std::atomic<bool> done{false};
    };

    // Guards the state below. Nothing that can block on a client (a send,
    // the log) runs under it, so one client that stops reading cannot stall
    // the others or stop().
    mutable std::mutex mutex;
    std::condition_variable wake; // cuts answer delays short at stop and drop
    std::mutex logMutex; // keeps log calls one at a time
    Options options;
    modbus_mapping_t *map = nullptr;
    std::array<bool, kCoils> refuses{};
    int delayMs = 0;
    bool silent = false;
    bool identity = true;
    quint64 requests = 0;
    quint64 accepted = 0;
    quint64 dropGeneration = 0;

    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    quint16 boundPort = 0;
    std::thread acceptThread;
    std::list<Client> clients;

    int eventFd = -1;
    sockaddr_storage eventAddress{};
    socklen_t eventAddressLength = 0;

    Impl(const Options &o) : options(o)
    {
        map = modbus_mapping_new(kCoils, kInputs, 0, 2 * kInputs);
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
        modbus_mapping_free(map);
    }

    // Resolved outside the mutex: a name lookup can take long.
    void setEventTarget(const QString &host, quint16 port)
    {
        if (host.isEmpty() || port == 0) {
            std::lock_guard lock(mutex);
            eventAddressLength = 0;
            return;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        const QByteArray service = QByteArray::number(port);
        if (::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found) != 0) {
            std::lock_guard lock(mutex);
            eventAddressLength = 0;
            return;
        }
        // The event socket is dual-stack, so IPv4 targets go as mapped addresses.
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
        std::lock_guard lock(mutex);
        std::memcpy(&eventAddress, &target, sizeof target);
        eventAddressLength = sizeof target;
    }

    void sendEvent(const QByteArray &text)
    {
        sockaddr_storage target{};
        socklen_t targetLength;
        {
            std::lock_guard lock(mutex);
            targetLength = eventAddressLength;
            std::memcpy(&target, &eventAddress, sizeof target);
        }
        if (eventFd < 0 || targetLength == 0)
            return;
        ::sendto(eventFd, text.constData(), size_t(text.size()), 0, reinterpret_cast<const sockaddr *>(&target),
                 targetLength);
    }

    // Callers hold the mutex.
    qint32 counterLocked(int index) const
    {
        const quint32 high = map->tab_input_registers[2 * index];
        const quint32 low = map->tab_input_registers[2 * index + 1];
        return qint32((high << 16) | low);
    }

    void setCounterLocked(int index, qint32 value)
    {
        const quint32 bits = quint32(value);
        map->tab_input_registers[2 * index] = uint16_t(bits >> 16);
        map->tab_input_registers[2 * index + 1] = uint16_t(bits & 0xffff);
    }

    // Returns the event text for a change, empty when nothing changed.
    QByteArray changeInput(int index, bool on)
    {
        std::lock_guard lock(mutex);
        return changeInputLocked(index, on);
    }

    // All edges under one lock, so that no reading sees the pulse half done.
    std::vector<QByteArray> pulseInput(int index, int times)
    {
        std::vector<QByteArray> events;
        std::lock_guard lock(mutex);
        const bool initial = map->tab_input_bits[index];
        for (int i = 0; i < times; ++i) {
            events.push_back(changeInputLocked(index, !initial));
            events.push_back(changeInputLocked(index, initial));
        }
        return events;
    }

    QByteArray changeInputLocked(int index, bool on)
    {
        if (bool(map->tab_input_bits[index]) == on)
            return {};
        map->tab_input_bits[index] = on ? 1 : 0;
        if (on)
            setCounterLocked(index, qint32(quint32(counterLocked(index)) + 1u));
        return QStringLiteral("DI%1 %2 CNT=%3")
            .arg(index + 1, 2, 10, QLatin1Char('0'))
            .arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"))
            .arg(counterLocked(index))
            .toLatin1();
    }

    bool start(QString *error)
    {
        auto fail = [&](const QString &why) {
            if (error)
                *error = why;
            if (listenFd >= 0)
                ::close(listenFd);
            listenFd = -1;
            return false;
        };
        if (listenFd >= 0)
            return true;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo *found = nullptr;
        const QByteArray service = QByteArray::number(boundPort);
        const int rc = ::getaddrinfo(options.listenAddress.toUtf8().constData(),
                                     service.constData(), &hints, &found);
        if (rc != 0)
            return fail(QStringLiteral("%1: %2").arg(options.listenAddress,
                                                     QString::fromLocal8Bit(gai_strerror(rc))));
        listenFd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (listenFd >= 0)
            ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const bool bound = listenFd >= 0 && ::bind(listenFd, found->ai_addr, found->ai_addrlen) == 0
                           && ::listen(listenFd, 16) == 0;
        ::freeaddrinfo(found);
        if (!bound)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&local), &localLength);
        boundPort = ntohs(local.ss_family == AF_INET6
                              ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                              : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
        if (::pipe2(wakePipe, O_CLOEXEC) != 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        acceptThread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop()
    {
        if (listenFd < 0)
            return;
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
        acceptThread.join();
        ::close(listenFd);
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
        listenFd = -1;
        dropConnections();
        reap(true);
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

    // Joins finished client threads (or all of them) and closes their sockets;
    // a socket is closed only once nothing can shut it down any more.
    void reap(bool all)
    {
        std::list<Client> finished;
        {
            std::lock_guard lock(mutex);
            for (auto it = clients.begin(); it != clients.end();) {
                if (all || it->done) {
                    auto next = std::next(it);
                    finished.splice(finished.end(), clients, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        }
        for (Client &client : finished) {
            client.thread.join();
            ::close(client.fd);
        }
    }

    void acceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            reap(false);
            if (!(fds[0].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mutex);
            ++accepted;
            Client &client = clients.emplace_back();
            client.fd = fd;
            if (options.log)
                client.peer = peerText(peer, peerLength);
            client.thread = std::thread([this, &client] { serve(client); });
        }
    }

    void log(const QString &line)
    {
        std::lock_guard lock(logMutex);
        options.log(line);
    }

    void serve(Client &client)
    {
        // Answers are composed into a local socket pair under the mutex,
        // libmodbus writing them as it would to the client, and sent on to
        // the client once the mutex is released.
        int composed[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, composed) != 0) {
            client.done = true;
            return;
        }
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
        modbus_set_socket(ctx, composed[0]);
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> answer{};
        quint64 generation;
        {
            std::lock_guard lock(mutex);
            generation = dropGeneration;
        }
        std::array<uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> request{};
        for (;;) {
            // Our own framing by the MBAP length, so that function 43, which
            // libmodbus does not frame as a server, is read whole too.
            if (!readFully(client.fd, request.data(), kHeaderLength))
                break;
            const int length = (request[4] << 8) | request[5];
            if (length < 2 || kHeaderLength - 1 + length > int(request.size()))
                break;
            if (!readFully(client.fd, request.data() + kHeaderLength, size_t(length - 1)))
                break;
            const int requestLength = kHeaderLength - 1 + length;

            QString outcome;
            {
                std::unique_lock lock(mutex);
                ++requests;
                if (silent) {
                    outcome = QStringLiteral("no answer (silent)");
                } else {
                    if (delayMs > 0) {
                        wake.wait_for(lock, std::chrono::milliseconds(delayMs),
                                      [&] { return dropGeneration != generation; });
                        if (dropGeneration != generation)
                            break;
                    }
                    if (request[7] == kReadDeviceId)
                        answerIdentity(composed[0], request.data(), requestLength, ctx);
                    else
                        answerMapped(ctx, request.data(), requestLength);
                    if (options.log)
                        outcome = answerText(request.data(), requestLength);
                }
            }
            // Everything composed is already in the pair's buffer.
            for (ssize_t n; (n = ::recv(composed[1], answer.data(), answer.size(), MSG_DONTWAIT)) > 0;)
                writeFully(client.fd, answer.data(), size_t(n));
            if (options.log)
                log(client.peer + QLatin1Char(' ') + requestText(request.data(), requestLength)
                    + QLatin1String(" -> ") + outcome);
        }
        modbus_free(ctx); // closes neither socket: the client's is reap()'s job
        ::close(composed[0]);
        ::close(composed[1]);
        client.done = true;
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

    static int word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

    // FCnn start=A count=N, as the component's trace names a request.
    static QString requestText(const uint8_t *request, int length)
    {
        const int function = request[7];
        QString text = QStringLiteral("FC%1").arg(function, 2, 10, QLatin1Char('0'));
        if (function == kReadDeviceId)
            return length > 10 ? text + QStringLiteral(" start=%1 count=%2").arg(request[10]).arg(3 - qMin(3, int(request[10])))
                               : text;
        if (length < 12)
            return text;
        const int address = word(request + 8);
        if (function == MODBUS_FC_WRITE_SINGLE_COIL) {
            // On and off as the trace shows them; anything else as it came.
            const int value = word(request + 10);
            return text + QStringLiteral(" start=%1 count=1 value=%2")
                              .arg(address)
                              .arg(value == 0xFF00 ? 1 : value);
        }
        if (function == MODBUS_FC_WRITE_SINGLE_REGISTER)
            return text + QStringLiteral(" start=%1 count=1 value=%2").arg(address).arg(word(request + 10));
        return text + QStringLiteral(" start=%1 count=%2").arg(address).arg(word(request + 10));
    }

    // What was answered, after the answer; follows libmodbus's own checks
    // for the functions it serves. Callers hold the mutex.
    QString answerText(const uint8_t *request, int length) const
    {
        const int function = request[7];
        auto exception = [](int code) { return QStringLiteral("exception %1").arg(code); };
        if (function == kReadDeviceId) {
            if (!identity || length < kHeaderLength + 4 || request[8] != kMeiDeviceId)
                return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            if (request[9] < 1 || request[9] > 4 || (request[9] == 4 && request[10] > 2))
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            return QStringLiteral("\"%1 %2 %3\"").arg(options.vendor, options.product, options.revision);
        }
        if (length < 12)
            return QStringLiteral("nothing (short request)");
        const int address = word(request + 8);
        const int count = word(request + 10);
        auto bits = [&](const uint8_t *table, int size, int max) {
            if (count < 1 || count > max)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            if (address + count > size)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            QString text;
            for (int i = 0; i < count; ++i)
                text += table[address + i] ? QLatin1Char('1') : QLatin1Char('0');
            return text;
        };
        switch (function) {
        case MODBUS_FC_READ_COILS:
            return bits(map->tab_bits, kCoils, MODBUS_MAX_READ_BITS);
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            return bits(map->tab_input_bits, kInputs, MODBUS_MAX_READ_BITS);
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS: {
            if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            const int size = function == MODBUS_FC_READ_INPUT_REGISTERS ? 2 * kInputs : 0;
            if (address + count > size)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            QStringList words;
            for (int i = 0; i < count; ++i)
                words << QString::number(map->tab_input_registers[address + i]);
            return words.join(QLatin1Char(' '));
        }
        case MODBUS_FC_WRITE_SINGLE_COIL:
            if (address >= kCoils)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            if (count != 0xFF00 && count != 0)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return QStringLiteral("ok, holds %1").arg(map->tab_bits[address] ? 1 : 0);
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            if (count < 1 || count > MODBUS_MAX_WRITE_BITS)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return address + count > kCoils ? exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) : QStringLiteral("ok");
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS)
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        default:
            return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        }
    }

    // Callers hold the mutex.
    void answerMapped(modbus_t *ctx, const uint8_t *request, int length)
    {
        std::array<uint8_t, kCoils> before{};
        std::memcpy(before.data(), map->tab_bits, kCoils);
        modbus_reply(ctx, request, length, map);
        for (int i = 0; i < kCoils; ++i)
            if (refuses[size_t(i)])
                map->tab_bits[i] = before[size_t(i)];
    }

    void answerIdentity(int fd, const uint8_t *request, int length, modbus_t *ctx)
    {
        if (!identity || length < kHeaderLength + 4 || request[8] != kMeiDeviceId) {
            modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
            return;
        }
        const uint8_t code = request[9];
        const uint8_t first = request[10];
        const std::array<QByteArray, 3> objects = {
            options.vendor.toUtf8(), options.product.toUtf8(), options.revision.toUtf8()};
        if (code < 1 || code > 4 || (code == 4 && first > 2)) {
            modbus_reply_exception(ctx, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
            return;
        }
        std::vector<uint8_t> pdu = {kReadDeviceId, kMeiDeviceId, code, 0x01, 0x00, 0x00, 0x00};
        const int from = code == 4 ? first : (first <= 2 ? first : 0);
        const int to = code == 4 ? first : 2;
        for (int id = from; id <= to; ++id) {
            const QByteArray value = objects[size_t(id)].left(64);
            pdu.push_back(uint8_t(id));
            pdu.push_back(uint8_t(value.size()));
            pdu.insert(pdu.end(), value.begin(), value.end());
            ++pdu[6];
        }
        std::vector<uint8_t> adu = {request[0], request[1], 0, 0,
                                    uint8_t((pdu.size() + 1) >> 8), uint8_t((pdu.size() + 1) & 0xff),
                                    request[6]};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        writeFully(fd, adu.data(), adu.size());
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
bool UnitSimulator::isRunning() const { return d->listenFd >= 0; }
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
    return inRange(channel, kInputs) && d->map->tab_input_bits[channel - 1];
}

void UnitSimulator::pulseInput(int channel, int times)
{
    if (!inRange(channel, kInputs))
        return;
    for (const QByteArray &event : d->pulseInput(channel - 1, times))
        d->sendEvent(event);
}

void UnitSimulator::setCounter(int channel, qint32 value)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kInputs))
        d->setCounterLocked(channel - 1, value);
}

qint32 UnitSimulator::counter(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kInputs) ? d->counterLocked(channel - 1) : 0;
}

bool UnitSimulator::relay(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kRelays) && d->map->tab_bits[channel - 1];
}

bool UnitSimulator::tr(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kTrs) && d->map->tab_bits[kRelays + channel - 1];
}

void UnitSimulator::setRelay(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->map->tab_bits[channel - 1] = on ? 1 : 0;
}

void UnitSimulator::setTr(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kTrs))
        d->map->tab_bits[kRelays + channel - 1] = on ? 1 : 0;
}

void UnitSimulator::setRelayRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->refuses[size_t(channel - 1)] = refuses;
}

void UnitSimulator::setTrRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kTrs))
        d->refuses[size_t(kRelays + channel - 1)] = refuses;
}

void UnitSimulator::setAnswerDelay(int milliseconds)
{
    std::lock_guard lock(d->mutex);
    d->delayMs = qMax(0, milliseconds);
}

void UnitSimulator::setSilent(bool silent)
{
    std::lock_guard lock(d->mutex);
    d->silent = silent;
}

void UnitSimulator::dropConnections() { d->dropConnections(); }

void UnitSimulator::setIdentityEnabled(bool enabled)
{
    std::lock_guard lock(d->mutex);
    d->identity = enabled;
}

void UnitSimulator::setIdentity(const QString &vendor, const QString &product, const QString &revision)
{
    std::lock_guard lock(d->mutex);
    d->options.vendor = vendor;
    d->options.product = product;
    d->options.revision = revision;
}

void UnitSimulator::setEventTarget(const QString &host, quint16 port) { d->setEventTarget(host, port); }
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
    int open = 0;
    for (const auto &client : d->clients)
        open += client.done ? 0 : 1;
    return open;
}
