#include "modbuslink.h"

#include "deviceerrors.h"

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
#include <string>

namespace VELTRALib {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kUnitId = 1;
constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadDiscreteInputs = 0x02;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kReadDeviceId = 0x2B;
constexpr uint8_t kMeiDeviceId = 0x0E;
constexpr uint8_t kBasicObjects = 0x01;
constexpr uint8_t kExceptionBit = 0x80;
constexpr size_t kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr int kMaxLength = 254;     // of the MBAP length: unit id and a PDU of 253
constexpr size_t kMaxFrame = 6 + kMaxLength;
// How often a name lookup looks at the abort descriptor: the resolver's wait
// cannot watch a descriptor.
constexpr auto kLookupSlice = std::chrono::milliseconds(5);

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

int word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

NumberedError hostNotFound(const QString &host, int rc)
{
    return deviceError(DeviceError::HostNotFound,
                       QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc))));
}

NumberedError aborted() { return deviceError(DeviceError::CommunicationFailure, QStringLiteral("中止しました")); }

// True when fd (if any) is readable now, or no longer open.
bool abortRequested(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

struct AddressList {
    void operator()(addrinfo *list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressList>;

// Everything the resolver thread reads or writes for one lookup, in one block,
// so that a lookup that can no longer be cancelled can be left the whole of it.
struct Lookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// Resolves the host before the deadline. A literal address is converted on
// the spot. A name is looked up on glibc's resolver thread, so that a name
// server that never answers cannot hold the call past the time-out the way a
// plain getaddrinfo would, nor past the abort descriptor.
Addresses resolve(const QString &host, const QByteArray &service, Clock::time_point deadline, int timeoutMs,
                  int abortFd)
{
    auto lookup = std::make_unique<Lookup>();
    lookup->name = host.toStdString();
    lookup->service = service.toStdString();
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(lookup->name.c_str(), lookup->service.c_str(), &lookup->hints, &found);
    if (rc == 0)
        return Addresses(found);
    if (rc != EAI_NONAME)
        throw hostNotFound(host, rc);

    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *list[] = {&lookup->request};
    rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0)
        throw hostNotFound(host, rc);
    while ((rc = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        const bool abort = abortRequested(abortFd);
        if (left.count() <= 0 || abort) {
            if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                // The resolver thread is still at work and will write its
                // answer into the block: leave the block to it rather than
                // free memory that is still being written.
                lookup.release();
            } else if (::gai_error(&lookup->request) == 0) {
                ::freeaddrinfo(lookup->request.ar_result); // finished just too late
            }
            if (abort)
                throw aborted();
            throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 の名前解決、%2 ms").arg(host).arg(timeoutMs));
        }
        if (abortFd >= 0)
            left = std::min<std::chrono::nanoseconds>(left, kLookupSlice);
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        const gaicb *const waitList[] = {&lookup->request};
        ::gai_suspend(waitList, 1, &wait); // the loop's gai_error tells why it returned
    }
    if (rc != 0)
        throw hostNotFound(host, rc);
    return Addresses(lookup->request.ar_result);
}

// What one function-43 answer said.
struct IdentityAnswer {
    int exceptionCode = -1; // an exception answer: its code; the rest is empty
    bool more = false;
    uint8_t next = 0;
    std::array<QString, 3> objects;
    std::array<bool, 3> seen{};
    QStringList answered; // every object's value in the order of the answer
};

} // namespace

struct ModbusLink::Impl {
    ~Impl() { close(); }

    int fd = -1;
    int abortFd = -1;
    int timeoutMs = 5000;
    uint16_t transaction = 0;
    TransactionObserver *observer = nullptr;
    QString host; // of the connection, for the observer
    int port = 0;

    // The answer being read, and the last one taken on this connection: a
    // frame that repeats the last one byte for byte is a duplicate.
    std::array<uint8_t, kMaxFrame> frame{};
    std::array<uint8_t, kMaxFrame> last{};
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

    [[noreturn]] void wrongLength(int length, int expected)
    {
        malformed(QStringLiteral("長さ %1、期待は %2").arg(length).arg(expected));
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

    // Exactly length bytes of the answer into frame at offset.
    void receive(size_t offset, size_t length, Clock::time_point deadline)
    {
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
    // be that answer sent again: read it whole and compare.
    bool isRepeat(int transactionId, int length, Clock::time_point deadline)
    {
        if (lastSize == 0 || transactionId != word(last.data()) || size_t(6 + length) != lastSize)
            return false;
        receive(kHeaderLength + 1, size_t(length - 2), deadline);
        return std::memcmp(frame.data(), last.data(), lastSize) == 0;
    }

    struct Head {
        int length = 0;         // the MBAP length: unit id and PDU
        int exceptionCode = -1; // an exception answer: its code, already taken
    };

    // Sends the request PDU under a new transaction id and reads its answer
    // up to the function byte, checking each field as it comes: a frame that
    // repeats the last answer is skipped, anything else that does not belong
    // to this request is malformed at once. The caller reads the rest.
    Head exchange(const uint8_t *pdu, size_t pduLength, Clock::time_point deadline)
    {
        if (fd < 0)
            throw deviceError(DeviceError::NotConnected);
        const uint16_t id = ++transaction;
        std::array<uint8_t, kHeaderLength + 5> request = {
            uint8_t(id >> 8), uint8_t(id & 0xff), 0, 0, 0, uint8_t(pduLength + 1), kUnitId};
        std::memcpy(request.data() + kHeaderLength, pdu, pduLength);
        send(request.data(), kHeaderLength + pduLength, deadline);
        for (;;) {
            receive(0, kHeaderLength + 1, deadline);
            const int answerId = word(&frame[0]);
            const int protocol = word(&frame[2]);
            const int length = word(&frame[4]);
            const int function = frame[7];
            if (protocol != 0)
                malformed(QStringLiteral("プロトコルID %1").arg(protocol));
            if (length < 2 || length > kMaxLength)
                malformed(QStringLiteral("長さ %1").arg(length));
            if (answerId != id) {
                if (isRepeat(answerId, length, deadline))
                    continue;
                malformed(QStringLiteral("トランザクションID %1、要求は %2").arg(answerId).arg(id));
            }
            if (frame[6] != kUnitId)
                malformed(QStringLiteral("ユニットID %1").arg(frame[6]));
            if (function == (pdu[0] | kExceptionBit)) {
                if (length != 3)
                    wrongLength(length, 3);
                receive(kHeaderLength + 1, 1, deadline);
                taken(kHeaderLength + 2);
                return {length, frame[8]};
            }
            if (function != pdu[0])
                malformed(QStringLiteral("ファンクション %1、要求は %2").arg(function).arg(pdu[0]));
            return {length, -1};
        }
    }

    // A read of bits or registers; the answer is the byte count and exactly
    // that many bytes of data.
    void read(uint8_t function, int address, int count, int dataBytes)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const uint8_t pdu[] = {function, uint8_t(address >> 8), uint8_t(address & 0xff), uint8_t(count >> 8),
                               uint8_t(count & 0xff)};
        const Head head = exchange(pdu, sizeof pdu, deadline);
        if (head.exceptionCode >= 0)
            throw modbusException(head.exceptionCode);
        if (head.length != 3 + dataBytes)
            wrongLength(head.length, 3 + dataBytes);
        receive(kHeaderLength + 1, size_t(1 + dataBytes), deadline);
        if (frame[8] != dataBytes)
            malformed(QStringLiteral("バイト数 %1、期待は %2").arg(frame[8]).arg(dataBytes));
        taken(kHeaderLength + 2 + size_t(dataBytes));
    }

    void readBits(uint8_t function, int address, int count, uint8_t *dest)
    {
        read(function, address, count, (count + 7) / 8);
        for (int i = 0; i < count; ++i)
            dest[i] = (frame[9 + i / 8] >> (i % 8)) & 1;
    }

    void readRegisters(int address, int count, uint16_t *dest)
    {
        read(kReadInputRegisters, address, count, 2 * count);
        for (int i = 0; i < count; ++i)
            dest[i] = uint16_t(word(&frame[9 + 2 * i]));
    }

    void writeCoil(int address, bool on)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const uint8_t pdu[] = {kWriteSingleCoil, uint8_t(address >> 8), uint8_t(address & 0xff),
                               uint8_t(on ? 0xFF : 0x00), 0x00};
        const Head head = exchange(pdu, sizeof pdu, deadline);
        if (head.exceptionCode >= 0)
            throw modbusException(head.exceptionCode);
        if (head.length != 6)
            wrongLength(head.length, 6);
        receive(kHeaderLength + 1, 4, deadline);
        // The answer repeats the request: address and value.
        if (std::memcmp(&frame[8], pdu + 1, 4) != 0)
            malformed(QStringLiteral("書き込みの応答が要求と異なります"));
        taken(kHeaderLength + 5);
    }

    // One function-43 exchange for the basic objects from objectId on. The
    // objects are read one by one, so that an MBAP length that disagrees
    // with them is found without waiting for bytes that never come.
    IdentityAnswer readIdentity(uint8_t objectId)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const uint8_t pdu[] = {kReadDeviceId, kMeiDeviceId, kBasicObjects, objectId};
        const Head head = exchange(pdu, sizeof pdu, deadline);
        IdentityAnswer answer;
        if (head.exceptionCode >= 0) {
            answer.exceptionCode = head.exceptionCode;
            return answer;
        }
        // After the function: MEI type, code, conformity, more, next, count.
        size_t at = kHeaderLength + 1;
        const size_t end = 6 + size_t(head.length);
        auto take = [&](size_t length) {
            if (at + length > end)
                wrongLength(head.length, int(at + length - 6));
            receive(at, length, deadline);
            at += length;
        };
        take(6);
        if (frame[8] != kMeiDeviceId)
            malformed(QStringLiteral("MEI %1").arg(frame[8]));
        answer.more = frame[11] == 0xFF;
        answer.next = frame[12];
        const int count = frame[13];
        for (int i = 0; i < count; ++i) {
            take(2);
            const int id = frame[at - 2];
            const size_t length = frame[at - 1];
            take(length);
            const QString value = QString::fromUtf8(reinterpret_cast<const char *>(&frame[at - length]),
                                                    qsizetype(length));
            if (id < 3) {
                answer.objects[size_t(id)] = value;
                answer.seen[size_t(id)] = true;
            }
            if (observer)
                answer.answered << value;
        }
        if (at != end)
            wrongLength(head.length, int(at - 6));
        taken(at);
        return answer;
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
            std::array<uint8_t, kMaxFrame> pending;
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
    Transaction record = request(kReadDiscreteInputs, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->readBits(kReadDiscreteInputs, address, count, dest); });
}

void ModbusLink::readInputRegisters(int address, int count, uint16_t *dest)
{
    Transaction record = request(kReadInputRegisters, address, count);
    record.registers = dest;
    d->observed(record, [&] { d->readRegisters(address, count, dest); });
}

void ModbusLink::readCoils(int address, int count, uint8_t *dest)
{
    Transaction record = request(kReadCoils, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->readBits(kReadCoils, address, count, dest); });
}

void ModbusLink::writeCoil(int address, bool on)
{
    Transaction record = request(kWriteSingleCoil, address, 1);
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
        Transaction record = request(kReadDeviceId, next, 3 - next);
        bool more = false;
        QString identityText; // what record.text shows; outlives the report
        d->observed(record, [&] {
            const IdentityAnswer answer = d->readIdentity(next);
            if (answer.exceptionCode >= 0) {
                refused = true;
                record.outcome = Transaction::Outcome::Exception;
                record.exceptionCode = answer.exceptionCode;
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
