#include "modbuslink.h"

#include "deviceerrors.h"

#include <modbus.h>

#include <QByteArray>
#include <QStringList>

#include <netdb.h>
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

constexpr int kUnitId = 1;
constexpr uint8_t kReadDeviceId = 0x2B;
constexpr uint8_t kMeiDeviceId = 0x0E;
constexpr uint8_t kBasicObjects = 0x01;
constexpr int kHeaderLength = 7;

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(modbus_strerror(error));
}

std::chrono::microseconds since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

Transaction::Outcome outcomeOf(const NumberedError &error)
{
    if (error.number() == qint32(DeviceError::TimedOut))
        return Transaction::Outcome::TimedOut;
    if (error.number() > kModbusExceptionBase && error.number() <= kModbusExceptionBase + 0xff)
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

// The time-out bounds the whole answer. A byte time-out of zero switches off
// libmodbus's per-byte timer, which would otherwise restart for every further
// byte and let a unit that trickles its answer hold a call far past it; the
// response time-out then covers the answer from the first byte to the last.
void applyTimeout(modbus_t *ctx, int timeoutMs)
{
    const auto ms = uint32_t(qMax(1, timeoutMs));
    modbus_set_response_timeout(ctx, ms / 1000, (ms % 1000) * 1000);
    modbus_set_byte_timeout(ctx, 0, 0);
}

NumberedError hostNotFound(const QString &host, int rc)
{
    return deviceError(DeviceError::HostNotFound,
                       QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(gai_strerror(rc))));
}

// Everything the resolver thread reads or writes for one lookup, in one block,
// so that a lookup that can no longer be cancelled can be left the whole of it.
struct Lookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

// Resolves the host before the deadline; the caller frees the list. A literal
// address is converted on the spot. A name is looked up on glibc's resolver
// thread, so that a name server that never answers cannot hold the call past
// the time-out the way a plain getaddrinfo would.
addrinfo *resolve(const QString &host, const QByteArray &service, Clock::time_point deadline, int timeoutMs)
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
        return found;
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
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                // The resolver thread is still at work and will write its
                // answer into the block: leave the block to it rather than
                // free memory that is still being written.
                lookup.release();
            } else if (::gai_error(&lookup->request) == 0) {
                ::freeaddrinfo(lookup->request.ar_result); // finished just too late
            }
            throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 の名前解決、%2 ms").arg(host).arg(timeoutMs));
        }
        const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
        const gaicb *const waitList[] = {&lookup->request};
        ::gai_suspend(waitList, 1, &wait); // the loop's gai_error tells why it returned
    }
    if (rc != 0)
        throw hostNotFound(host, rc);
    return lookup->request.ar_result;
}

} // namespace

struct ModbusLink::Impl {
    ~Impl() { close(); }

    modbus_t *ctx = nullptr;
    int timeoutMs = 5000;
    uint16_t identityTransaction = 0x8000;
    TransactionObserver *observer = nullptr;
    QString host; // of the connection, for the observer
    int port = 0;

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
        if (!ctx)
            return;
        modbus_close(ctx);
        modbus_free(ctx);
        ctx = nullptr;
    }

    // Turns the errno of a failed request into the table's error, closing the
    // connection unless the unit answered cleanly with an exception.
    [[noreturn]] void fail(int error)
    {
        if (error > MODBUS_ENOBASE && error <= EMBXGTAR)
            throw modbusException(error - MODBUS_ENOBASE);
        close();
        switch (error) {
        case ETIMEDOUT:
            throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 ms").arg(timeoutMs));
        case ECONNRESET:
        case EPIPE:
        case ENOTCONN:
        case ECONNABORTED:
        case EBADF:
            throw deviceError(DeviceError::ConnectionLost, systemMessage(error));
        case EMBBADCRC:
        case EMBBADDATA:
        case EMBBADEXC:
        case EMBUNKEXC:
        case EMBMDATA:
        case EMBBADSLAVE:
            throw deviceError(DeviceError::MalformedAnswer, systemMessage(error));
        default:
            throw deviceError(DeviceError::CommunicationFailure, systemMessage(error));
        }
    }

    void open(const QString &host, int port, int timeoutMs);

    modbus_t *connected()
    {
        if (!ctx)
            throw deviceError(DeviceError::NotConnected);
        return ctx;
    }

    void check(int rc, int expected)
    {
        if (rc < 0)
            fail(errno);
        if (rc != expected) {
            close();
            throw deviceError(DeviceError::MalformedAnswer);
        }
    }

    // Waits for the socket until the deadline; false on time-out.
    bool waitFor(int fd, short events, Clock::time_point deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, events, 0};
            const int rc = ::poll(&p, 1, int(qMax<qint64>(0, left.count())));
            if (rc > 0)
                return true;
            if (rc == 0)
                return false;
            if (errno != EINTR)
                return false;
        }
    }

    void receive(int fd, uint8_t *buffer, size_t length, Clock::time_point deadline)
    {
        size_t done = 0;
        while (done < length) {
            if (!waitFor(fd, POLLIN, deadline))
                fail(ETIMEDOUT);
            const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
            if (n == 0)
                fail(ECONNRESET);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                fail(errno);
            }
            done += size_t(n);
        }
    }

    // One function-43 exchange; libmodbus frames no answer to it, so the
    // request and the answer go over the connection's socket directly.
    // Returns the answer's PDU, or an empty one for an exception answer,
    // whose code goes to *exceptionCode.
    QByteArray identityExchange(uint8_t objectId, int *exceptionCode)
    {
        const int fd = modbus_get_socket(connected());
        const uint16_t transaction = identityTransaction++;
        if (identityTransaction == 0)
            identityTransaction = 0x8000;
        const std::array<uint8_t, 11> request = {
            uint8_t(transaction >> 8), uint8_t(transaction & 0xff), 0, 0, 0, 5,
            uint8_t(kUnitId), kReadDeviceId, kMeiDeviceId, kBasicObjects, objectId};
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(n < 0 ? errno : ECONNRESET);
            sent += size_t(n);
        }
        std::array<uint8_t, kHeaderLength> header{};
        receive(fd, header.data(), header.size(), deadline);
        const int length = (header[4] << 8) | header[5];
        if (header[0] != request[0] || header[1] != request[1] || header[2] != 0 || header[3] != 0
            || length < 3 || length > 254)
            fail(EMBBADDATA);
        QByteArray pdu(length - 1, Qt::Uninitialized);
        receive(fd, reinterpret_cast<uint8_t *>(pdu.data()), size_t(pdu.size()), deadline);
        const auto function = uint8_t(pdu[0]);
        if (function == (kReadDeviceId | 0x80)) {
            *exceptionCode = pdu.size() > 1 ? uint8_t(pdu[1]) : 0;
            return QByteArray();
        }
        if (function != kReadDeviceId || pdu.size() < 7 || uint8_t(pdu[1]) != kMeiDeviceId)
            fail(EMBBADDATA);
        return pdu;
    }
};

ModbusLink::ModbusLink() : d(std::make_unique<Impl>()) {}

ModbusLink::~ModbusLink() = default;

void ModbusLink::setObserver(TransactionObserver *observer) { d->observer = observer; }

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
    const QByteArray service = QByteArray::number(port);
    addrinfo *found = resolve(host, service, deadline, timeoutMs);
    int lastError = ECONNREFUSED;
    for (addrinfo *a = found; a; a = a->ai_next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            lastError = ETIMEDOUT;
            break;
        }
        char numeric[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        modbus_t *ctx = modbus_new_tcp_pi(numeric, service.constData());
        if (!ctx)
            continue;
        modbus_set_slave(ctx, kUnitId);
        applyTimeout(ctx, int(left.count()));
        errno = 0;
        if (modbus_connect(ctx) == 0) {
            applyTimeout(ctx, timeoutMs);
            this->ctx = ctx;
            break;
        }
        lastError = errno;
        modbus_free(ctx);
    }
    ::freeaddrinfo(found);
    if (this->ctx)
        return;
    switch (lastError) {
    case ECONNREFUSED:
        throw deviceError(DeviceError::ConnectionRefused, QString::fromLocal8Bit(std::strerror(lastError)));
    case 0:
    case EINPROGRESS: // how libmodbus 3.1.6 ends a connect whose handshake never completes
    case ETIMEDOUT:
        throw deviceError(DeviceError::TimedOut, QStringLiteral("%1 ms").arg(timeoutMs));
    default:
        throw deviceError(DeviceError::CommunicationFailure, QString::fromLocal8Bit(std::strerror(lastError)));
    }
}

void ModbusLink::close() { d->close(); }

bool ModbusLink::isOpen() const { return d->ctx != nullptr; }

void ModbusLink::setTimeout(int timeoutMs)
{
    d->timeoutMs = timeoutMs;
    if (d->ctx)
        applyTimeout(d->ctx, timeoutMs);
}

void ModbusLink::dropIfStale()
{
    if (!d->ctx)
        return;
    pollfd p{modbus_get_socket(d->ctx), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0)
        return;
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
    Transaction record = request(MODBUS_FC_READ_DISCRETE_INPUTS, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->check(modbus_read_input_bits(d->connected(), address, count, dest), count); });
}

void ModbusLink::readInputRegisters(int address, int count, uint16_t *dest)
{
    Transaction record = request(MODBUS_FC_READ_INPUT_REGISTERS, address, count);
    record.registers = dest;
    d->observed(record, [&] { d->check(modbus_read_input_registers(d->connected(), address, count, dest), count); });
}

void ModbusLink::readCoils(int address, int count, uint8_t *dest)
{
    Transaction record = request(MODBUS_FC_READ_COILS, address, count);
    record.bits = dest;
    d->observed(record, [&] { d->check(modbus_read_bits(d->connected(), address, count, dest), count); });
}

void ModbusLink::writeCoil(int address, bool on)
{
    Transaction record = request(MODBUS_FC_WRITE_SINGLE_COIL, address, 1);
    record.value = on ? 1 : 0;
    d->observed(record, [&] { d->check(modbus_write_bit(d->connected(), address, on ? 1 : 0), 1); });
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
            int exceptionCode = 0;
            const QByteArray pdu = d->identityExchange(next, &exceptionCode);
            if (pdu.isEmpty()) {
                refused = true;
                record.outcome = Transaction::Outcome::Exception;
                record.exceptionCode = exceptionCode;
                return;
            }
            more = uint8_t(pdu[4]) == 0xFF;
            next = uint8_t(pdu[5]);
            const int count = uint8_t(pdu[6]);
            QStringList answered;
            int at = 7;
            for (int i = 0; i < count; ++i) {
                if (at + 2 > pdu.size())
                    d->fail(EMBBADDATA);
                const int id = uint8_t(pdu[at]);
                const int length = uint8_t(pdu[at + 1]);
                if (at + 2 + length > pdu.size())
                    d->fail(EMBBADDATA);
                const QString value = QString::fromUtf8(pdu.constData() + at + 2, length);
                if (id < 3) {
                    objects[size_t(id)] = value;
                    seen[size_t(id)] = true;
                }
                if (d->observer)
                    answered << value;
                at += 2 + length;
            }
            if (d->observer) {
                identityText = answered.join(QLatin1Char(' '));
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
