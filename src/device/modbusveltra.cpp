#include "modbusveltra.h"

#include "deviceerrors.h"
#include "modbuslink.h"

#include <array>
#include <cstdint>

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
constexpr int kDefaultTimeoutMs = 5000;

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

} // namespace

struct ModbusVeltra::State {
    QString host;
    qint32 port = 20000;
    qint32 timeout = kDefaultTimeoutMs;
    ModbusLink link;

    // What the last connection made to the address in force told about it.
    bool connectedOnce = false;
    QString connectedHost;
    qint32 connectedPort = 0;
    QString identity;
    // A connection to this address was made before: the next one is a reconnect.
    bool hadConnection = false;

    LinkState linkState;
    Backoff backoff;

    // The snapshot that the channel gets answer from.
    std::array<uint8_t, kInputChannels> inputs{};
    std::array<qint32, kInputChannels> counters{};
    std::array<uint8_t, kCoils> coils{};
    bool haveInputs = false;
    bool haveRelays = false;
    bool haveTrs = false;

    // A new address means another unit: nothing known about the old one holds.
    void forgetUnit()
    {
        link.close();
        connectedOnce = false;
        hadConnection = false;
        haveInputs = haveRelays = haveTrs = false;
    }

    void connect(bool reconnect = false)
    {
        if (host.trimmed().isEmpty())
            throw deviceError(DeviceError::EmptyHost);
        if (port < 1 || port > 65535)
            throw deviceError(DeviceError::InvalidPort, QString::number(port));
        connectedOnce = false;
        link.open(host, port, effectiveTimeout(timeout), reconnect);
        try {
            identity = link.readIdentity().value_or(QString());
        } catch (...) {
            link.close();
            throw;
        }
        connectedHost = host;
        connectedPort = port;
        connectedOnce = true;
        hadConnection = true;
    }

    void ensureConnected()
    {
        link.dropIfStale();
        if (!link.isOpen())
            connect(hadConnection);
    }

    void readCoils(int first, int count)
    {
        std::array<uint8_t, kCoils> read{};
        link.readCoils(first, count, read.data());
        std::copy_n(read.begin(), count, coils.begin() + first);
    }

    template<typename Block>
    void setOutputs(const Block &requests, int firstCoil, bool &have)
    {
        checkRequests(requests);
        ensureConnected();
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i] != -1)
                link.writeCoil(firstCoil + int(i), requests[i] == 1);
        readCoils(firstCoil, int(requests.size()));
        have = true;
    }

    QVariant info(const QString &text) const
    {
        if (!connectedOnce)
            throw deviceError(DeviceError::NotConnected);
        return text;
    }
};

LinkState ModbusVeltra::linkState() const { return d->linkState; }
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
    d->link.setTimeout(effectiveTimeout(milliseconds));
}

QVariant ModbusVeltra::TimeOut() { return d->timeout; }

void ModbusVeltra::Connect()
{
    d->forgetUnit();
    d->connect();
}

void ModbusVeltra::GetStatus()
{
    d->ensureConnected();
    // Read into a scratch copy so that a failed refresh leaves no half snapshot.
    std::array<uint8_t, kInputChannels> inputs{};
    std::array<uint16_t, 2 * kInputChannels> registers{};
    std::array<uint8_t, kCoils> coils{};
    d->link.readDiscreteInputs(kFirstInput, kInputChannels, inputs.data());
    d->link.readInputRegisters(kFirstCounterRegister, 2 * kInputChannels, registers.data());
    d->link.readCoils(kFirstRelayCoil, kCoils, coils.data());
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

void ModbusVeltra::setTransactionObserver(TransactionObserver *observer) { d->link.setObserver(observer); }

void ModbusVeltra::SetDo(const RelayRequests &requests) { d->setOutputs(requests, kFirstRelayCoil, d->haveRelays); }
void ModbusVeltra::SetDo2(const TrRequests &requests) { d->setOutputs(requests, kFirstTrCoil, d->haveTrs); }

} // namespace VELTRALib
