#include "modbusveltra.h"

#include "defaults.h"
#include "deviceerrors.h"
#include "modbuslink.h"
#include "reconnector.h"

#include <array>
#include <cstdint>
#include <optional>

namespace VELTRALib {

namespace {

// The unit's map: see docs/UNIT-MAP.md.
constexpr int kFirstInput = 0;
constexpr int kFirstCounterRegister = 0;
constexpr int kFirstRelayCoil = 0;
constexpr int kFirstTrCoil = kRelayChannels;
constexpr int kCoils = kRelayChannels + kTrChannels;

// What a time-out of 0 or below means: the offered default, so that the
// component never waits without bound and a typed 0 does not fail every call.
constexpr int kDefaultTimeoutMs = defaults::kTimeoutMs;

int effectiveTimeout(qint32 milliseconds)
{
    return milliseconds > 0 ? milliseconds : kDefaultTimeoutMs;
}

void checkChannel(qint32 channel, int count)
{
    if (channel < 1 || channel > count)
        throw deviceError(DeviceError::ChannelOutOfRange,
                          QStringLiteral("%1: 1～%2").arg(channel).arg(count));
}

template<typename Block>
void checkRequests(const Block &requests)
{
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i] < -1 || requests[i] > 1)
            throw deviceError(DeviceError::InvalidRequest,
                              QStringLiteral("チャンネル%1: %2").arg(i + 1).arg(requests[i]));
}


// The address as it would be typed: blanks around it and the brackets of an
// IPv6 address are not part of it.
QString resolvableHost(const QString &host)
{
    QString h = host.trimmed();
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    return h;
}

} // namespace

struct ModbusVeltra::State {
    QString host;
    qint32 port = defaults::kUnitPort;
    qint32 timeout = kDefaultTimeoutMs;
    std::unique_ptr<ModbusLink> link = std::make_unique<ModbusLink>();
    TransactionObserver *observer = nullptr;

    // What the last connection made to the address in force told about it.
    bool connectedOnce = false;
    QString connectedHost;
    qint32 connectedPort = 0;
    QString identity;
    // A connection to this address was made before: the next one is a reconnect.
    bool hadConnection = false;

    // The link supervision: while the link is down (downError set), calls
    // that need the unit fail at once with the latest real attempt's error,
    // and the reconnector tries again in the background. The state, since
    // when, and the reconnects are kept here; the error is downError's.
    LinkState linkState;
    Backoff backoff;
    std::optional<NumberedError> downError;
    std::unique_ptr<Reconnector> reconnector;

    // The snapshot that the channel gets answer from.
    std::array<uint8_t, kInputChannels> inputs{};
    std::array<qint32, kInputChannels> counters{};
    std::array<uint8_t, kCoils> coils{};
    bool haveInputs = false;
    bool haveRelays = false;
    bool haveTrs = false;

    void enter(LinkState::State state)
    {
        if (linkState.state != state)
            linkState.since = QDateTime::currentDateTime();
        linkState.state = state;
    }

    void markUp()
    {
        if (linkState.state == LinkState::State::Down)
            ++linkState.reconnects;
        reconnector.reset();
        downError.reset();
        enter(LinkState::State::Up);
    }

    void markDown(const NumberedError &error)
    {
        link->close();
        enter(LinkState::State::Down);
        downError = error;
        reconnector = std::make_unique<Reconnector>(
            Reconnector::Target{resolvableHost(host), port, effectiveTimeout(timeout)}, backoff, error, observer);
    }

    // Takes over what the background attempts found: the connection of one
    // that succeeded, or the latest one's error.
    void adopt()
    {
        if (!reconnector)
            return;
        if (std::optional<Reconnector::Connection> made = reconnector->take()) {
            link = std::move(made->link);
            link->setObserver(observer);
            identity = made->identity;
            connectedHost = host;
            connectedPort = port;
            connectedOnce = true;
            hadConnection = true;
            markUp();
            return;
        }
        downError = reconnector->latestError();
    }

    // No new address, no supervision of the old one: the unit is unknown.
    void forgetLink()
    {
        reconnector.reset();
        downError.reset();
        enter(LinkState::State::Unknown);
    }

    // A new address means another unit: nothing known about the old one holds.
    void forgetUnit()
    {
        forgetLink();
        link->close();
        connectedOnce = false;
        hadConnection = false;
        haveInputs = haveRelays = haveTrs = false;
    }

    // A real attempt on the calling thread, bounded by the time-out.
    void connect(bool reconnect = false)
    {
        if (resolvableHost(host).isEmpty())
            throw deviceError(DeviceError::EmptyHost);
        if (port < 1 || port > 65535)
            throw deviceError(DeviceError::InvalidPort, QString::number(port));
        connectedOnce = false;
        try {
            link->open(resolvableHost(host), port, effectiveTimeout(timeout), reconnect);
            identity = link->readIdentity().value_or(QString());
        } catch (const NumberedError &error) {
            link->close();
            if (takesLinkDown(error.number()))
                markDown(error);
            throw;
        }
        connectedHost = host;
        connectedPort = port;
        connectedOnce = true;
        hadConnection = true;
        markUp();
    }

    void ensureConnected()
    {
        adopt();
        if (downError)
            throw *downError;
        link->dropIfStale();
        if (!link->isOpen())
            connect(hadConnection);
    }

    // Runs the requests of one call on a connected link; a failure of the
    // link takes it down.
    template<typename Requests>
    void exchange(Requests &&requests)
    {
        ensureConnected();
        try {
            requests();
        } catch (const NumberedError &error) {
            if (takesLinkDown(error.number()))
                markDown(error);
            throw;
        }
    }

    void readCoils(int first, int count)
    {
        std::array<uint8_t, kCoils> read{};
        link->readCoils(first, count, read.data());
        std::copy_n(read.begin(), count, coils.begin() + first);
    }

    template<typename Block>
    void setOutputs(const Block &requests, int firstCoil, bool &have)
    {
        checkRequests(requests);
        exchange([&] {
            for (size_t i = 0; i < requests.size(); ++i)
                if (requests[i] != -1)
                    link->writeCoil(firstCoil + int(i), requests[i] == 1);
            readCoils(firstCoil, int(requests.size()));
        });
        have = true;
    }

    QVariant info(const QString &text) const
    {
        if (!connectedOnce)
            throw deviceError(DeviceError::NotConnected);
        return text;
    }
};

LinkState ModbusVeltra::linkState() const
{
    d->adopt();
    LinkState state = d->linkState;
    if (d->downError) {
        state.error = d->downError->number();
        state.description = d->downError->description();
    }
    return state;
}

void ModbusVeltra::setBackoff(const Backoff &backoff) { d->backoff = backoff; }

ModbusVeltra::ModbusVeltra() : d(std::make_unique<State>()) {}
ModbusVeltra::~ModbusVeltra() = default;

void ModbusVeltra::HostIP(const QString &host)
{
    if (host == d->host)
        return;
    d->host = host;
    d->forgetUnit();
}

void ModbusVeltra::RemotePort(qint32 port)
{
    if (port == d->port)
        return;
    d->port = port;
    d->forgetUnit();
}

void ModbusVeltra::TimeOut(qint32 milliseconds)
{
    d->timeout = milliseconds;
    d->link->setTimeout(effectiveTimeout(milliseconds));
    if (d->reconnector)
        d->reconnector->setTimeout(effectiveTimeout(milliseconds));
}

QVariant ModbusVeltra::TimeOut() { return d->timeout; }

void ModbusVeltra::Connect()
{
    // Always a real attempt, whatever the link's state; it starts the
    // back-off afresh.
    d->forgetUnit();
    d->connect();
}

void ModbusVeltra::GetStatus()
{
    // Read into a scratch copy so that a failed refresh leaves no half snapshot.
    std::array<uint8_t, kInputChannels> inputs{};
    std::array<uint16_t, 2 * kInputChannels> registers{};
    std::array<uint8_t, kCoils> coils{};
    d->exchange([&] {
        d->link->readDiscreteInputs(kFirstInput, kInputChannels, inputs.data());
        d->link->readInputRegisters(kFirstCounterRegister, 2 * kInputChannels, registers.data());
        d->link->readCoils(kFirstRelayCoil, kCoils, coils.data());
    });
    d->inputs = inputs;
    for (int i = 0; i < kInputChannels; ++i)
        d->counters[size_t(i)] = qint32((quint32(registers[size_t(2 * i)]) << 16) | registers[size_t(2 * i + 1)]);
    d->coils = coils;
    d->haveInputs = d->haveRelays = d->haveTrs = true;
}

QVariant ModbusVeltra::InfoText1() { return d->info(d->connectedHost); }
QVariant ModbusVeltra::InfoText2() { return d->info(QString::number(d->connectedPort)); }
QVariant ModbusVeltra::InfoText3() { return d->info(d->identity); }

QVariant ModbusVeltra::GetDi(qint32 channel)
{
    checkChannel(channel, kInputChannels);
    if (!d->haveInputs)
        throw deviceError(DeviceError::NoStatus);
    return qint32(d->inputs[size_t(channel - 1)]);
}

QVariant ModbusVeltra::GetDiCnt(qint32 channel)
{
    checkChannel(channel, kInputChannels);
    if (!d->haveInputs)
        throw deviceError(DeviceError::NoStatus);
    return d->counters[size_t(channel - 1)];
}

QVariant ModbusVeltra::GetDo(qint32 channel)
{
    checkChannel(channel, kRelayChannels);
    if (!d->haveRelays)
        throw deviceError(DeviceError::NoStatus);
    return qint32(d->coils[size_t(kFirstRelayCoil + channel - 1)]);
}

QVariant ModbusVeltra::GetDo2(qint32 channel)
{
    checkChannel(channel, kTrChannels);
    if (!d->haveTrs)
        throw deviceError(DeviceError::NoStatus);
    return qint32(d->coils[size_t(kFirstTrCoil + channel - 1)]);
}

void ModbusVeltra::setTransactionObserver(TransactionObserver *observer)
{
    d->observer = observer;
    d->link->setObserver(observer);
    if (d->reconnector)
        d->reconnector->setObserver(observer);
}

bool ModbusVeltra::mayWait(DispatchId member) const
{
    switch (member) {
    case DispatchId::Connect:
    case DispatchId::GetStatus:
    case DispatchId::SetDo:
    case DispatchId::SetDo2:
        return true;
    default:
        return false;
    }
}

void ModbusVeltra::SetDo(const RelayRequests &requests) { d->setOutputs(requests, kFirstRelayCoil, d->haveRelays); }
void ModbusVeltra::SetDo2(const TrRequests &requests) { d->setOutputs(requests, kFirstTrCoil, d->haveTrs); }

} // namespace VELTRALib
