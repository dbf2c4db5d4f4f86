#include "modbuslink.h"

#include "defaults.h"
#include "deviceerrors.h"
#include "modbuscodec.h"
#include "resolver.h"

#include <QByteArray>
#include <QStringList>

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
#include <memory>
#include <utility>

namespace VELTRALib {

namespace {

using Clock = std::chrono::steady_clock;
using modbus::Step;

QString systemMessage(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::chrono::microseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

Transaction::Outcome outcomeOf(const NumberedError &error)
{
    if (error.number() == qint32(DeviceError::TimedOut))
        return Transaction::Outcome::TimedOut;
    if (error.number() >= kModbusExceptionBase && error.number() <= kModbusExceptionBase + 0xff)
        return Transaction::Outcome::Exception;
    return Transaction::Outcome::Failed;
}

Transaction request(int function, int address, int count)
{
    Transaction record;
    record.function = function;
    record.address = address;
    record.count = count;
    return record;
}

} // namespace

struct ModbusLink::Impl {
    ~Impl() { close(); }

    int fd = -1;
    int abortFd = -1;
    int timeoutMs = defaults::kTimeoutMs;
    uint16_t transaction = 0;
    TransactionObserver *observer = nullptr;
    QString host; // of the connection, for the observer
    int port = 0;

    // The answer being read, and the last one taken on this connection: a
    // frame that repeats the last one byte for byte is a duplicate.
    std::array<uint8_t, modbus::kMaxFrame> frame{};
    std::array<uint8_t, modbus::kMaxFrame> last{};
    size_t lastSize = 0;

    // Runs one exchange and, only when someone observes, times it and reports
    // it with its outcome; without an observer this is the bare call.
    template<typename Exchange>
    void observed(Transaction &record, Exchange &&exchange)
    {
        if (!observer) {
            exchange();
            return;
        }
        record.timeoutMs = timeoutMs;
        record.startedAt = Clock::now();
        try {
            exchange();
        } catch (const NumberedError &error) {
            record.roundTrip = since(record.startedAt);
            record.outcome = outcomeOf(error);
            record.error = &error;
            if (record.outcome == Transaction::Outcome::Exception)
                record.exceptionCode = error.number() - kModbusExceptionBase;
            observer->transaction(record);
            throw;
        }
        record.roundTrip = since(record.startedAt);
        observer->transaction(record);
    }

    void close()
    {
        if (fd < 0)
            return;
        ::close(fd);
        fd = -1;
        lastSize = 0;
    }

    void open(const QString &host, int port, int timeoutMs);

    // The errno of a failed socket call as the table's error; the connection
    // is closed.
    [[noreturn]] void fail(int error)
    {
        close();
        switch (error) {
        case ECONNRESET:
        case EPIPE:
        case ENOTCONN:
        case ECONNABORTED:
        case EBADF:
            throw deviceError(DeviceError::ConnectionLost, systemMessage(error));
        case ETIMEDOUT:
            throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 ms").arg(timeoutMs));
        default:
            throw deviceError(DeviceError::CommunicationFailure, systemMessage(error));
        }
    }

    [[noreturn]] void timedOut()
    {
        close();
        throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 ms").arg(timeoutMs));
    }

    [[noreturn]] void malformed(const QString &detail)
    {
        close();
        throw deviceError(DeviceError::MalformedAnswer, detail);
    }

    // Waits for the events on the socket until the deadline, false on
    // time-out; ends the call when the abort descriptor becomes readable.
    bool waitFor(int socket, short events, Clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            const timespec wait{time_t(qMax<qint64>(0, left.count()) / 1000000000),
                                long(qMax<qint64>(0, left.count()) % 1000000000)};
            pollfd p[2] = {{socket, events, 0}, {abortFd, POLLIN, 0}};
            const int rc = ::ppoll(p, abortFd >= 0 ? 2 : 1, &wait, nullptr);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0)
                fail(errno);
            if (abortFd >= 0 && p[1].revents) {
                close();
                throw aborted();
            }
            return rc > 0;
        }
    }

    void send(const uint8_t *data, size_t length, Clock::time_point deadline)
    {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno);
            if (!waitFor(fd, POLLOUT, deadline))
                timedOut();
        }
    }

    // Exactly length bytes of the answer into frame at offset. waitFirst:
    // the request has just gone, so nothing can be there yet; waiting before
    // the first read saves a read that would only find the socket empty.
    void receive(size_t offset, size_t length, Clock::time_point deadline, bool waitFirst = false)
    {
        if (waitFirst && !waitFor(fd, POLLIN, deadline))
            timedOut();
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::recv(fd, frame.data() + offset + done, length - done, MSG_DONTWAIT);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n == 0)
                fail(ECONNRESET);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno);
            if (!waitFor(fd, POLLIN, deadline))
                timedOut();
        }
    }

    // The frame of size bytes just read was taken: it is the last answer now.
    void taken(size_t size)
    {
        std::memcpy(last.data(), frame.data(), size);
        lastSize = size;
    }

    // A frame that carries the last answer's transaction id and length may
    // be that answer sent again: read it whole and compare. have bytes of it
    // are in frame already.
    bool isRepeat(int length, size_t have, Clock::time_point deadline)
    {
        if (lastSize == 0 || modbus::word(frame.data()) != modbus::word(last.data())
            || modbus::kPrefixLength + size_t(length) != lastSize)
            return false;
        receive(have, lastSize - have, deadline);
        return std::memcmp(frame.data(), last.data(), lastSize) == 0;
    }

    // Sends the request and reads its answer as far as the codec asks, each
    // field checked as it comes: a frame that repeats the last answer is
    // skipped, anything else that does not belong to this request is
    // malformed at once. Returns the whole answer's step (an answer or an
    // exception); the answer is in frame.
    Step exchange(const modbus::Request &request, Clock::time_point deadline)
    {
        if (fd < 0)
            throw deviceError(DeviceError::NotConnected);
        send(request.bytes.data(), request.size, deadline);
        size_t have = 0;
        bool sent = true;
        for (;;) {
            const Step step = modbus::decode(request, frame.data(), have);
            switch (step.kind) {
            case Step::Kind::Need:
                receive(have, step.need, deadline, std::exchange(sent, false));
                have += step.need;
                break;
            case Step::Kind::Malformed:
                malformed(step.detail);
            case Step::Kind::OtherTransaction:
                if (!isRepeat(step.length, have, deadline))
                    malformed(step.detail);
                have = 0;
                break;
            case Step::Kind::Exception:
            case Step::Kind::Answer:
                taken(have);
                return step;
            }
        }
    }

    Clock::time_point deadline() const { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

    void readBits(uint8_t function, int address, int count, uint8_t *dest)
    {
        const Step step = exchange(modbus::readRequest(function, address, count, ++transaction), deadline());
        if (step.kind == Step::Kind::Exception)
            throw modbusException(step.exceptionCode);
        modbus::unpackBits(frame.data(), count, dest);
    }

    void readRegisters(int address, int count, uint16_t *dest)
    {
        const Step step =
            exchange(modbus::readRequest(modbus::kReadInputRegisters, address, count, ++transaction), deadline());
        if (step.kind == Step::Kind::Exception)
            throw modbusException(step.exceptionCode);
        modbus::unpackRegisters(frame.data(), count, dest);
    }

    void writeCoil(int address, bool on)
    {
        const Step step = exchange(modbus::writeCoilRequest(address, on, ++transaction), deadline());
        if (step.kind == Step::Kind::Exception)
            throw modbusException(step.exceptionCode);
    }

    // One function-43 exchange for the basic objects from objectId on; the
    // exception code when the unit answers with one, else -1.
    int readIdentity(uint8_t objectId, modbus::IdentityAnswer *answer)
    {
        const Step step = exchange(modbus::identityRequest(objectId, ++transaction), deadline());
        if (step.kind == Step::Kind::Exception)
            return step.exceptionCode;
        *answer = modbus::identityOf(frame.data());
        return -1;
    }
};

ModbusLink::ModbusLink() : d(std::make_unique<Impl>()) {}

ModbusLink::~ModbusLink() = default;

void ModbusLink::setObserver(TransactionObserver *observer) { d->observer = observer; }

void ModbusLink::setAbortFd(int fd) { d->abortFd = fd; }

void ModbusLink::open(const QString &host, int port, int timeoutMs, bool reconnect)
{
    d->close();
    d->timeoutMs = timeoutMs;
    d->host = host;
    d->port = port;
    Transaction record;
    record.kind = reconnect ? Transaction::Kind::Reconnect : Transaction::Kind::Connect;
    record.host = d->host;
    record.port = port;
    d->observed(record, [&] { d->open(host, port, timeoutMs); });
}

void ModbusLink::Impl::open(const QString &host, int port, int timeoutMs)
{
    // The lookup and every address of the host in turn, all within the one
    // time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Addresses found = resolve(host, QByteArray::number(port), deadline, timeoutMs, abortFd);
    int lastError = ECONNREFUSED;
    for (const addrinfo *a = found.get(); a; a = a->ai_next) {
        if (Clock::now() >= deadline) {
            lastError = ETIMEDOUT;
            break;
        }
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // Requests are small and each is answered before the next goes.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                if (!waitFor(fd, POLLOUT, deadline)) {
                    lastError = ETIMEDOUT;
                    close();
                    break;
                }
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        if (error == 0)
            return;
        lastError = error;
        close();
    }
    switch (lastError) {
    case ECONNREFUSED:
        throw deviceError(DeviceError::ConnectionRefused, systemMessage(lastError));
    case ETIMEDOUT:
        throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 ms").arg(timeoutMs));
    default:
        throw deviceError(DeviceError::CommunicationFailure, systemMessage(lastError));
    }
}

void ModbusLink::close() { d->close(); }

bool ModbusLink::isOpen() const { return d->fd >= 0; }

void ModbusLink::setTimeout(int timeoutMs) { d->timeoutMs = timeoutMs; }

void ModbusLink::dropIfStale()
{
    if (d->fd < 0)
        return;
    for (;;) {
        pollfd p{d->fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 0)
            return;
        // The unit sent its last answer twice: nothing new, and nothing lost.
        if (!(p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && d->lastSize > 0) {
            std::array<uint8_t, modbus::kMaxFrame> pending;
            const ssize_t n = ::recv(d->fd, pending.data(), d->lastSize, MSG_PEEK | MSG_DONTWAIT);
            if (n == ssize_t(d->lastSize) && std::memcmp(pending.data(), d->last.data(), d->lastSize) == 0
                && ::recv(d->fd, pending.data(), d->lastSize, MSG_DONTWAIT) == n)
                continue;
        }
        break;
    }
    d->close();
    if (d->observer) {
        Transaction record;
        record.kind = Transaction::Kind::Dropped;
        record.startedAt = Clock::now();
        record.host = d->host;
        record.port = d->port;
        record.timeoutMs = d->timeoutMs;
        d->observer->transaction(record);
    }
}

void ModbusLink::readDiscreteInputs(int address, int count, uint8_t *dest)
{
    Transaction record = request(modbus::kReadDiscreteInputs, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->readBits(modbus::kReadDiscreteInputs, address, count, dest); });
}

void ModbusLink::readInputRegisters(int address, int count, uint16_t *dest)
{
    Transaction record = request(modbus::kReadInputRegisters, address, count);
    record.registers = dest;
    d->observed(record, [&] { d->readRegisters(address, count, dest); });
}

void ModbusLink::readCoils(int address, int count, uint8_t *dest)
{
    Transaction record = request(modbus::kReadCoils, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->readBits(modbus::kReadCoils, address, count, dest); });
}

void ModbusLink::writeCoil(int address, bool on)
{
    Transaction record = request(modbus::kWriteSingleCoil, address, 1);
    record.value = on ? 1 : 0;
    d->observed(record, [&] { d->writeCoil(address, on); });
}

std::optional<QString> ModbusLink::readIdentity()
{
    std::array<QString, 3> objects;
    std::array<bool, 3> seen{};
    uint8_t next = 0;
    bool refused = false;
    // A unit may spread the objects over several answers ("more follows").
    for (int round = 0; round < 3; ++round) {
        Transaction record = request(modbus::kReadDeviceId, next, 3 - next);
        bool more = false;
        QString identityText; // what record.text shows; outlives the report
        d->observed(record, [&] {
            modbus::IdentityAnswer answer;
            const int exceptionCode = d->readIdentity(next, &answer);
            if (exceptionCode >= 0) {
                refused = true;
                record.outcome = Transaction::Outcome::Exception;
                record.exceptionCode = exceptionCode;
                return;
            }
            more = answer.more;
            next = answer.next;
            for (size_t i = 0; i < objects.size(); ++i)
                if (answer.seen[i]) {
                    objects[i] = answer.objects[i];
                    seen[i] = true;
                }
            if (d->observer) {
                identityText = answer.answered.join(QLatin1Char(' '));
                record.text = identityText;
            }
        });
        if (refused)
            return std::nullopt;
        if (!more || next > 2 || seen[next])
            break;
    }
    QStringList parts;
    for (size_t i = 0; i < objects.size(); ++i)
        if (seen[i])
            parts << objects[i];
    return parts.join(QLatin1Char(' '));
}

} // namespace VELTRALib
