#include "unitworker.h"

#include "bridgelog.h"
#include "deviceerrors.h"
#include "latestreading.h"
#include "metrics.h"
#include "numberederror.h"
#include "unittext.h"

#include <QDeadlineTimer>
#include <QThread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace bridge {

namespace {

// The unit's thread sleeps on a word that a post to empty mail counts up,
// one system call a wait: a condition variable costs a second one at each
// wake-up, for its lock (glibc takes it back marked as contended).
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Until the word is no longer seen or until (steady_clock counts
// CLOCK_MONOTONIC, the futex's clock); a signal or a spurious return only
// makes the loop look again.
void waitUntil(std::atomic<uint32_t> &word, uint32_t seen, SteadyClock::time_point until)
{
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = seconds.count();
    at.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wake(std::atomic<uint32_t> &word)
{
    word.fetch_add(1);
    ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

template<typename Change>
void UnitWorker::post(Change &&change)
{
    bool wasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        wasEmpty = m_mail.empty();
        change(m_mail);
    }
    // Mail already waiting has its wake-up on the way: a flood of asked
    // readings costs the main thread no system call each.
    if (wasEmpty)
        wake(m_posted);
}

void UnitWorker::LinkWatch::transaction(const VELTRALib::Transaction &record) noexcept
{
    m_metrics->transaction(record);
}

void UnitWorker::LinkWatch::reconnected() noexcept
{
    m_worker->post([](Mail &mail) { mail.reconnected = true; });
}

UnitWorker::UnitWorker(const Settings &settings, Metrics *metrics, LatestReading *readings)
    : m_settings(settings), m_metrics(metrics), m_readings(readings), m_linkWatch(this, metrics)
{
}

UnitWorker::~UnitWorker() = default;

void UnitWorker::start()
{
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(QStringLiteral("unit"));
    m_thread->start();
}

void UnitWorker::execute(const WriteCommand &command)
{
    post([&command](Mail &mail) { mail.writes.push_back(command); });
}

void UnitWorker::requestRead()
{
    post([](Mail &mail) { mail.readAsked = true; });
}

void UnitWorker::finish()
{
    post([](Mail &mail) { mail.finish = true; });
}

bool UnitWorker::wait(int ms) { return !m_thread || m_thread->wait(QDeadlineTimer(ms)); }

void UnitWorker::run()
{
    // Nothing thrown here may end the thread: the bridge would go on
    // without its unit. A failure that is no NumberedError (the component's
    // are caught where they arise) is logged, and the loop goes on.
    const auto guarded = [](auto &&step) {
        try {
            step();
        } catch (const std::exception &error) {
            logLine(QStringLiteral("the unit's thread: %1").arg(QString::fromLocal8Bit(error.what())));
        } catch (...) {
            logLine(QStringLiteral("the unit's thread: an unknown failure"));
        }
    };
    guarded([this] { begin(); });
    std::unique_lock lock(m_mutex);
    while (!m_finished) {
        if (m_mail.empty()) {
            // Read under the lock: a post after it changes the word, and the
            // wait returns at once.
            const uint32_t seen = m_posted.load();
            const SteadyClock::time_point due = nextDue();
            lock.unlock();
            waitUntil(m_posted, seen, due);
            lock.lock();
        }
        Mail mail = std::exchange(m_mail, Mail());
        lock.unlock();
        guarded([&] {
            handle(mail);
            if (!m_finished)
                runDue();
        });
        lock.lock();
    }
    // Writes handed over while the pulses were switched off are answered too.
    Mail late = std::exchange(m_mail, Mail());
    lock.unlock();
    for (const WriteCommand &command : late.writes)
        guarded([&] { write(command); });
    m_done = true;
    emit finished();
}

void UnitWorker::begin()
{
    m_unit = std::make_unique<VELTRALib::ModbusVeltra>();
    m_unit->setBackoff(m_settings.backoff);
    m_unit->setTransactionObserver(&m_linkWatch);
    m_unit->HostIP(m_settings.host);
    m_unit->RemotePort(m_settings.port);
    m_unit->TimeOut(m_settings.timeoutMs);
    m_link.since = QDateTime::currentDateTime();
    m_schedule.emplace(SteadyClock::now(), std::chrono::milliseconds(m_settings.intervalMs));
    poll();
}

void UnitWorker::handle(Mail &mail)
{
    // In the order the main thread asked: its writes before its finish.
    for (const WriteCommand &command : mail.writes)
        write(command);
    // The component takes a background attempt's connection at this call.
    if (mail.reconnected && !m_finished)
        read();
    if (mail.readAsked)
        m_readPending = true;
    if (mail.finish)
        finishWork();
}

SteadyClock::time_point UnitWorker::nextDue() const
{
    // Without a schedule (its start failed) only mail wakes the thread, and
    // once a day a turn that finds nothing due.
    SteadyClock::time_point due = m_schedule ? m_schedule->due() : SteadyClock::now() + std::chrono::hours(24);
    for (const Pulse &pulse : m_pulses)
        due = std::min(due, pulse.nextTry);
    if (m_readPending)
        due = std::min(due, askedReadDue());
    return due;
}

SteadyClock::time_point UnitWorker::askedReadDue() const
{
    return m_lastRequestedRead ? *m_lastRequestedRead + std::chrono::milliseconds(m_settings.eventReadGapMs)
                               : SteadyClock::time_point();
}

void UnitWorker::runDue()
{
    readOnRequest();
    if (m_schedule && SteadyClock::now() >= m_schedule->due())
        poll();
    runPulses();
}

void UnitWorker::poll()
{
    read();
    m_schedule->advance(SteadyClock::now());
}

void UnitWorker::readOnRequest()
{
    if (!m_readPending)
        return;
    const auto now = SteadyClock::now();
    if (now < askedReadDue())
        return; // still pending: nextDue() wakes the thread at the gap's end
    m_readPending = false;
    m_lastRequestedRead = now;
    // While the link is down a call fails at once; the reconnect reads by itself.
    if (m_linkKnown && !m_link.up)
        return;
    read(true);
}

void UnitWorker::read(bool asked)
{
    // UTC: local time costs a look at the zone (a file's stat) at every call;
    // it is converted where it is shown.
    const QDateTime time = QDateTime::currentDateTimeUtc();
    try {
        Reading reading;
        reading.status = VELTRALib::readStatus(*m_unit);
        reading.time = time;
        reading.taken = SteadyClock::now();
        noteOutcome(nullptr);
        if (m_readings->put(reading, asked))
            emit readingsWaiting();
    } catch (const NumberedError &error) {
        m_metrics->countError(error.number());
        noteOutcome(&error);
    }
}

void UnitWorker::write(const WriteCommand &command)
{
    WriteResult result;
    result.id = command.id;
    result.output = command.output;
    result.asked = command.pulseMs > 0 || command.on;
    result.pulseMs = command.pulseMs;
    if (m_finished) {
        result.outcome = WriteResult::Outcome::LinkDown;
        result.description = QStringLiteral("the bridge is stopping");
        emit writeDone(result);
        return;
    }
    switchOutput(command.output, result.asked, result);
    if (result.outcome == WriteResult::Outcome::Done) {
        // A confirmed switch replaces whatever pulse was pending on the output.
        const bool hadPulse = m_pulses.remove(command.output.key()) > 0;
        if (command.pulseMs > 0) {
            const auto offAt = SteadyClock::now() + std::chrono::milliseconds(command.pulseMs);
            m_pulses.insert(command.output.key(), Pulse{command.output, offAt, offAt});
        }
        if (hadPulse || command.pulseMs > 0)
            announcePulses();
    }
    emit writeDone(result);
}

void UnitWorker::runPulses()
{
    const auto now = SteadyClock::now();
    bool changed = false;
    for (auto it = m_pulses.begin(); it != m_pulses.end();) {
        Pulse &pulse = it.value();
        if (pulse.nextTry > now) {
            ++it;
            continue;
        }
        WriteResult result;
        switchOutput(pulse.output, false, result);
        if (result.outcome == WriteResult::Outcome::Done) {
            if (pulse.failedOnce)
                logLine(QStringLiteral("pulse on %1: off confirmed").arg(pulse.output.name()));
            it = m_pulses.erase(it);
            changed = true;
            continue;
        }
        if (!pulse.failedOnce) {
            const QString why = result.outcome == WriteResult::Outcome::Refused
                ? QStringLiteral("the unit kept it on")
                : unittext::errorLine(result.error, result.description);
            logLine(QStringLiteral("pulse on %1: off not confirmed (%2); retrying every %3 ms")
                        .arg(pulse.output.name(), why)
                        .arg(m_settings.intervalMs));
            pulse.failedOnce = true;
        }
        // Retried at the polling pace until the read-back shows it off,
        // whatever the link does in between.
        pulse.nextTry = SteadyClock::now() + std::chrono::milliseconds(m_settings.intervalMs);
        ++it;
    }
    if (changed)
        announcePulses();
}

void UnitWorker::announcePulses()
{
    QList<PendingPulse> pending;
    for (const Pulse &pulse : std::as_const(m_pulses))
        pending.append(PendingPulse{pulse.output, pulse.offAt});
    emit pulsesChanged(pending);
}

void UnitWorker::switchOutput(const OutputRef &output, bool on, WriteResult &result)
{
    const bool wasDown = m_linkKnown && !m_link.up;
    try {
        const int index = output.channel - 1;
        if (output.tr) {
            VELTRALib::TrRequests block;
            block.fill(-1);
            block[size_t(index)] = on ? 1 : 0;
            m_unit->SetDo2(block);
            for (int n = 1; n <= VELTRALib::kTrChannels; ++n)
                result.group[size_t(n - 1)] = m_unit->GetDo2(n).toInt();
        } else {
            VELTRALib::RelayRequests block;
            block.fill(-1);
            block[size_t(index)] = on ? 1 : 0;
            m_unit->SetDo(block);
            for (int n = 1; n <= VELTRALib::kRelayChannels; ++n)
                result.group[size_t(n - 1)] = m_unit->GetDo(n).toInt();
        }
        result.outcome = (result.group[size_t(index)] == 1) == on ? WriteResult::Outcome::Done
                                                                  : WriteResult::Outcome::Refused;
        noteOutcome(nullptr);
    } catch (const NumberedError &error) {
        m_metrics->countError(error.number());
        result.error = error.number();
        result.description = error.description();
        // A unit that stopped answering on a link that was up may have taken
        // the write: that is a time-out, not the link down.
        const VELTRALib::LinkFault fault = VELTRALib::linkFaultOf(error.number());
        if (wasDown || fault == VELTRALib::LinkFault::Unreachable || fault == VELTRALib::LinkFault::NameUnknown)
            result.outcome = WriteResult::Outcome::LinkDown;
        else if (fault == VELTRALib::LinkFault::Silent)
            result.outcome = WriteResult::Outcome::TimedOut;
        else
            result.outcome = WriteResult::Outcome::Failed;
        noteOutcome(&error);
    }
}

void UnitWorker::noteOutcome(const NumberedError *error)
{
    LinkInfo next = m_link;
    const VELTRALib::LinkState state = m_unit->linkState();
    if (state.state != VELTRALib::LinkState::State::Unknown) {
        next.up = state.state == VELTRALib::LinkState::State::Up;
        next.error = next.up ? 0 : state.error;
        next.description = next.up ? QString() : state.description;
    } else if (error && VELTRALib::unitOutOfReach(error->number())) {
        next.up = false;
        next.error = error->number();
        next.description = error->description();
    } else {
        // An answer, even an exception, shows the unit reachable.
        next.up = true;
        next.error = 0;
        next.description.clear();
    }
    const bool flipped = !m_linkKnown || next.up != m_link.up;
    if (!flipped && next.error == m_link.error && next.description == m_link.description)
        return;
    if (flipped) {
        next.since = state.state != VELTRALib::LinkState::State::Unknown && state.since.isValid()
            ? state.since
            : QDateTime::currentDateTime();
        const QString where = QStringLiteral("%1:%2").arg(m_settings.host).arg(m_settings.port);
        if (next.up)
            logLine(QStringLiteral("link up (%1)").arg(where));
        else
            logLine(QStringLiteral("link down (%1): %2").arg(where, unittext::errorLine(next.error, next.description)));
    }
    m_linkKnown = true;
    m_link = next;
    emit linkChanged(m_link);
}

void UnitWorker::finishWork()
{
    m_finished = true;
    for (const Pulse &pulse : std::as_const(m_pulses)) {
        WriteResult result;
        switchOutput(pulse.output, false, result);
        if (result.outcome != WriteResult::Outcome::Done)
            logLine(QStringLiteral("pulse on %1: could not switch it off before stopping").arg(pulse.output.name()));
    }
    m_pulses.clear();
    m_unit.reset();
}

} // namespace bridge
