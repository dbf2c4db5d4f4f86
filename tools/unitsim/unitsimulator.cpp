/*
 * Carries each public call to one Impl, which holds the unit's map and its faults behind a single
 * mutex. The server holds a reference to Impl and calls back through faults(), answer() and
 * powerCycle(), so requests and local calls meet at that mutex. Channels count from 1 in the
 * public methods and are turned into indexes from 0 here, before Impl's own methods or arrays see
 * them. An input change goes through the state first and reaches the event sender once the lock is
 * released. Connection limits and reboots belong to the server, so those calls pass straight to it
 * without the mutex.
 */
#include "unitsimulator.h"

#include "eventsender.h"
#include "faultshaping.h"
#include "unitlog.h"
#include "unitmap.h"
#include "unitserver.h"

#include <mutex>

using namespace unitsim;

// The facade: the unit's state and its faults under one lock, the server
// and the event sender beside them.
struct UnitSimulator::Impl final : UnitServer::Unit {
    // Guards state and set. Nothing that can block or wait (a send, a
    // delay, the log) runs under it, so one client that stops reading or
    // asks for nonsense cannot stall the others or stop().
    mutable std::mutex mutex;
    UnitMap state;
    Faults set;
    Log log;
    // Called outside the mutex from whichever thread changes an input or a target, so any locking
    // it needs must be its own.
    EventSender events;
    // Must stay the last member: it is built from *this and log, and being destroyed first it is
    // gone before the state it calls back into.
    UnitServer server;

    explicit Impl(const Options &o) : log(o.log), server(*this, log, o.listenAddress, o.port)
    {
        // Written without the lock because nobody else has this object yet; the server is started
        // only later, by start().
        state.vendor = o.vendor;
        state.product = o.product;
        state.revision = o.revision;
        events.setTarget(o.eventHost, o.eventPort);
    }

    Faults faults() const override
    {
        std::lock_guard lock(mutex);
        return set;
    }

    Answer answer(const uint8_t *pdu, int pduLength, Faults *inForce) override
    {
        // One lock covers both the copy of the faults and the answer, so the frame is shaped by
        // the same faults that decided its content, even if a setter runs just after.
        std::lock_guard lock(mutex);
        *inForce = set;
        return state.answer(pdu, pduLength, set.rules);
    }

    void powerCycle() override
    {
        std::lock_guard lock(mutex);
        // Only state is touched, which is why the faults outlast a power cycle.
        state.powerCycle();
    }

    // Changes the faults under the lock and tells the log outside it.
    template<typename Change>
    void setFault(const QString &what, Change &&change)
    {
        {
            std::lock_guard lock(mutex);
            // The change runs with the mutex held and must only assign fields: calling a method
            // that locks would deadlock, as std::mutex is not recursive.
            change(set);
        }
        log(QStringLiteral("fault: ") + what);
    }

    // Adds as unsigned so that a full counter wraps instead of overflowing a signed value:
    // 2147483647 plus 1 gives -2147483648.
    static qint32 plus(qint32 value, quint32 n) { return qint32(quint32(value) + n); }

    // Returns the event text for a change, empty when nothing changed.
    QByteArray changeInput(int index, bool on)
    {
        std::lock_guard lock(mutex);
        // Setting an input to the state it already has is no edge: it neither counts nor makes an
        // event.
        if (bool(state.inputs[size_t(index)]) == on)
            return {};
        state.inputs[size_t(index)] = on ? 1 : 0;
        if (on)
            state.counters[size_t(index)] = plus(state.counters[size_t(index)], 1);
        // The text is made while the lock is held so that it carries the count of this very edge.
        return EventSender::eventText(index, on, state.counters[size_t(index)]);
    }

    // The whole pulse is one change of the counter under the lock, so that no
    // reading sees it half done however long it is; its 2n events are made
    // and sent afterwards, outside the lock.
    void pulseInput(int index, int times)
    {
        // A negative number becomes 0, which leaves the counter as it was and sends nothing.
        times = qBound(0, times, kMaxPulses);
        bool initial;
        qint32 before;
        {
            std::lock_guard lock(mutex);
            // The input itself is never written, since a pulse ends in the state it began in.
            initial = state.inputs[size_t(index)];
            before = state.counters[size_t(index)];
            state.counters[size_t(index)] = plus(before, quint32(times));
        }
        // Counts are worked out from before, so a setCounter() meanwhile does not disturb them.
        // With before 5 and two pulses, an input that is off sends on 6, off 6, on 7, off 7; one
        // that is on sends off 5, on 6, off 6, on 7.
        for (int i = 1; i <= times; ++i) {
            // Off first for an input that is on: the count rises with the edge.
            events.send(EventSender::eventText(index, !initial,
                                               initial ? plus(before, quint32(i - 1)) : plus(before, quint32(i))));
            events.send(EventSender::eventText(index, initial, plus(before, quint32(i))));
        }
    }
};

namespace {
// Must be checked before a channel becomes an index: channel 0 less one, cast to size_t, would be
// a huge number.
bool inRange(int channel, int count) { return channel >= 1 && channel <= count; }
QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }
} // namespace

UnitSimulator::UnitSimulator() : UnitSimulator(Options{}) {}
UnitSimulator::UnitSimulator(const Options &options) : d(std::make_unique<Impl>(options)) {}
// Stops the server while Impl is still whole, because the server calls back into it.
UnitSimulator::~UnitSimulator() { stop(); }

bool UnitSimulator::start(QString *error) { return d->server.start(error); }
void UnitSimulator::stop() { d->server.stop(); }
bool UnitSimulator::isRunning() const { return d->server.isRunning(); }
quint16 UnitSimulator::port() const { return d->server.port(); }

void UnitSimulator::setInput(int channel, bool on)
{
    if (!inRange(channel, kInputs))
        return;
    const QByteArray event = d->changeInput(channel - 1, on);
    if (!event.isEmpty())
        d->events.send(event);
}

bool UnitSimulator::input(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kInputs) && d->state.inputs[size_t(channel - 1)];
}

void UnitSimulator::pulseInput(int channel, int times)
{
    if (inRange(channel, kInputs))
        d->pulseInput(channel - 1, times);
}

// Sends no event and leaves the input alone; only the number changes.
void UnitSimulator::setCounter(int channel, qint32 value)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kInputs))
        d->state.counters[size_t(channel - 1)] = value;
}

qint32 UnitSimulator::counter(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kInputs) ? d->state.counters[size_t(channel - 1)] : 0;
}

bool UnitSimulator::relay(int channel) const
{
    std::lock_guard lock(d->mutex);
    return inRange(channel, kRelays) && d->state.coils[size_t(channel - 1)];
}

bool UnitSimulator::tr(int channel) const
{
    std::lock_guard lock(d->mutex);
    // The TR outputs follow the relays in the same array: with 8 relays, TR 1 is at index 8 and TR
    // 2 at 9.
    return inRange(channel, kTrs) && d->state.coils[size_t(kRelays + channel - 1)];
}

// Writes the coil directly without looking at the refusal rules, so a refusing relay can still be
// changed from this side.
void UnitSimulator::setRelay(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->state.coils[size_t(channel - 1)] = on ? 1 : 0;
}

void UnitSimulator::setTr(int channel, bool on)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kTrs))
        d->state.coils[size_t(kRelays + channel - 1)] = on ? 1 : 0;
}

void UnitSimulator::setRelayRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    if (inRange(channel, kRelays))
        d->set.rules.refuses[size_t(channel - 1)] = refuses;
}

void UnitSimulator::setTrRefuses(int channel, bool refuses)
{
    std::lock_guard lock(d->mutex);
    // The refusal table is laid out like the coils, relays first.
    if (inRange(channel, kTrs))
        d->set.rules.refuses[size_t(kRelays + channel - 1)] = refuses;
}

void UnitSimulator::setAnswerDelay(int milliseconds)
{
    std::lock_guard lock(d->mutex);
    d->set.delayMs = qMax(0, milliseconds);
}

void UnitSimulator::setSilent(bool silent)
{
    std::lock_guard lock(d->mutex);
    d->set.silent = silent;
}

void UnitSimulator::dropConnections() { d->server.dropConnections(); }

void UnitSimulator::setIdentityEnabled(bool enabled)
{
    std::lock_guard lock(d->mutex);
    d->set.rules.identity = enabled;
}

// The names live in the state, not among the faults, so clearFaults() keeps them. All three change
// under one lock, so no answer mixes old and new.
void UnitSimulator::setIdentity(const QString &vendor, const QString &product, const QString &revision)
{
    std::lock_guard lock(d->mutex);
    d->state.vendor = vendor;
    d->state.product = product;
    d->state.revision = revision;
}

void UnitSimulator::setMaxClients(int count) { d->server.setMaxClients(count); }

void UnitSimulator::setIdleTimeout(int milliseconds) { d->server.setIdleTimeout(milliseconds); }

int UnitSimulator::maxClients() const { return d->server.maxClients(); }

int UnitSimulator::idleTimeout() const { return d->server.idleTimeout(); }

void UnitSimulator::setException(int function, int code)
{
    if (function < 0 || function > 255)
        return;
    // Any negative code becomes -1, the mark for no exception, and 300 becomes 255; int16_t holds
    // that whole range.
    code = code < 0 ? -1 : qMin(code, 255);
    const QString what = code < 0 ? QStringLiteral("except %1 off").arg(function)
                                  : QStringLiteral("except %1 %2").arg(function).arg(code);
    // Capturing locals by reference works because setFault() runs the change before it returns.
    d->setFault(what, [&](Faults &f) { f.rules.exceptions[size_t(function)] = int16_t(code); });
}

void UnitSimulator::setWrongUnit(bool on)
{
    d->setFault(QStringLiteral("wrongunit ") + onOff(on), [&](Faults &f) { f.wrongUnit = on; });
}

void UnitSimulator::setBadProtocol(bool on)
{
    d->setFault(QStringLiteral("badproto ") + onOff(on), [&](Faults &f) { f.badProtocol = on; });
}

void UnitSimulator::setStaleTransaction(bool on)
{
    d->setFault(QStringLiteral("staletid ") + onOff(on), [&](Faults &f) { f.staleTransaction = on; });
}

void UnitSimulator::setTwice(bool on)
{
    d->setFault(QStringLiteral("twice ") + onOff(on), [&](Faults &f) { f.twice = on; });
}

void UnitSimulator::setSplit(int milliseconds)
{
    // Limited before it is logged, so the log shows the value in force: -5 is told as "split 0".
    milliseconds = qMax(0, milliseconds);
    d->setFault(QStringLiteral("split %1").arg(milliseconds), [&](Faults &f) { f.splitMs = milliseconds; });
}

void UnitSimulator::setCloseAfter(int requests)
{
    requests = qMax(0, requests);
    d->setFault(QStringLiteral("closeafter %1").arg(requests), [&](Faults &f) { f.closeAfter = requests; });
}

void UnitSimulator::setCutShort(bool on)
{
    d->setFault(QStringLiteral("cutshort ") + onOff(on), [&](Faults &f) { f.cutShort = on; });
}

void UnitSimulator::setNoExceptionCode(bool on)
{
    d->setFault(QStringLiteral("nocode ") + onOff(on), [&](Faults &f) { f.noExceptionCode = on; });
}

void UnitSimulator::setLengthError(int delta)
{
    d->setFault(QStringLiteral("badlength %1").arg(delta), [&](Faults &f) { f.lengthDelta = delta; });
}

void UnitSimulator::setHeaderOnly(int length)
{
    // 0 is a real length here, so off needs a value of its own, -1; 70000 is cut to 65535.
    length = length < 0 ? -1 : qMin(length, 0xffff);
    const QString what = length < 0 ? QStringLiteral("headeronly off") : QStringLiteral("headeronly %1").arg(length);
    d->setFault(what, [&](Faults &f) { f.headerOnly = length; });
}

void UnitSimulator::reboot(int milliseconds) { d->server.reboot(milliseconds); }

bool UnitSimulator::isRebooting() const { return d->server.isRebooting(); }

void UnitSimulator::clearFaults()
{
    // Replaces the whole set with a default one, which also resets the faults whose setters bypass
    // setFault(). A reboot under way is the server's and goes on.
    d->setFault(QStringLiteral("clear"), [](Faults &f) { f = Faults(); });
}

// Works on a copy of the faults, so the text is made without the lock. The namespace is spelled
// out because this method hides the free function of the same name.
QString UnitSimulator::faultText() const { return unitsim::faultText(d->faults(), d->server.isRebooting()); }

void UnitSimulator::setEventTarget(const QString &host, quint16 port) { d->events.setTarget(host, port); }
void UnitSimulator::addEventTarget(const QString &host, quint16 port) { d->events.addTarget(host, port); }
void UnitSimulator::sendEvent(const QString &text) { d->events.send(text.toUtf8()); }

quint64 UnitSimulator::requestCount() const { return d->server.requestCount(); }

quint64 UnitSimulator::acceptedCount() const { return d->server.acceptedCount(); }

int UnitSimulator::connectionCount() const { return d->server.connectionCount(); }
