#pragma once

#include "bridgetypes.h"
#include "defaults.h"
#include "modbusveltra.h"
#include "schedule.h"
#include "transactionobserver.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class NumberedError;
class QThread;

namespace bridge {

class LatestReading;
class Metrics;

// The one thread that talks to the unit. It owns the component, reads the
// unit on the drift-free schedule, and executes writes and the offs of
// pulses between readings; its readings go to the main thread through a
// LatestReading, everything else it learns as queued signals.
// The thread runs a loop of its own rather than an event loop: it sleeps
// until the next reading, pulse or asked reading is due, or until the main
// thread hands it something, and wakes for nothing else, which keeps a
// reading's cost that of its three requests. The object lives on the thread
// that made it; start(), execute(), requestRead() and finish() may be called
// from any thread.
class UnitWorker : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        QString host;
        qint32 port = VELTRALib::defaults::kUnitPort;
        qint32 timeoutMs = VELTRALib::defaults::kTimeoutMs;
        int intervalMs = 1000;
        // Readings asked by requestRead() start at least this far apart.
        int eventReadGapMs = 10;
        VELTRALib::Backoff backoff;
    };

    UnitWorker(const Settings &settings, Metrics *metrics, LatestReading *readings);
    // Only once the thread has ended (wait() true) or was never started.
    ~UnitWorker() override;

    // Starts the thread, named "unit": it points the component at the unit
    // and makes the first reading.
    void start();
    // Handed to the thread; writeDone() tells the outcome.
    void execute(const bridge::WriteCommand &command);
    // A reading as soon as the gap allows, beside the schedule (which does
    // not move). Requests that come while one is waiting or running make
    // one reading more at most, so a flood of them never reads the unit
    // more than once a gap.
    void requestRead();
    // The thread stops polling, makes one attempt to switch off each pending
    // pulse (the unit is not left on because the bridge stops), releases the
    // component, emits finished() and ends.
    void finish();
    // Waits up to ms for the thread to end; false while it is still held
    // in a call to the unit.
    bool wait(int ms);

    // The thread has run to its end; readable from any thread.
    bool isDone() const { return m_done; }

signals:
    // The main thread is to take what `readings` holds.
    void readingsWaiting();
    void linkChanged(const bridge::LinkInfo &link);
    void writeDone(const bridge::WriteResult &result);
    void pulsesChanged(const QList<bridge::PendingPulse> &pulses);
    void finished();

private:
    struct Pulse {
        OutputRef output;
        SteadyClock::time_point offAt;   // when the off was due
        SteadyClock::time_point nextTry; // when it is tried (again)
        bool failedOnce = false;
    };

    // What other threads hand the unit's thread, under m_mutex.
    struct Mail {
        std::vector<WriteCommand> writes;
        bool readAsked = false;
        bool reconnected = false;
        bool finish = false;
        bool empty() const { return writes.empty() && !readAsked && !reconnected && !finish; }
    };

    // Forwards the component's records to the metrics and tells the worker
    // when a background attempt has reached the unit again.
    class LinkWatch final : public VELTRALib::TransactionObserver
    {
    public:
        LinkWatch(UnitWorker *worker, Metrics *metrics) : m_worker(worker), m_metrics(metrics) {}
        void transaction(const VELTRALib::Transaction &record) noexcept override;
        void reconnected() noexcept override;

    private:
        UnitWorker *m_worker;
        Metrics *m_metrics;
    };

    // The thread's body: begin(), then mail and due work until finished.
    void run();
    void begin();
    void handle(Mail &mail);
    void runDue();
    SteadyClock::time_point nextDue() const;
    // When an asked reading may start: a gap after the last one began.
    SteadyClock::time_point askedReadDue() const;
    // Hands mail over and wakes the thread; any thread.
    template<typename Change>
    void post(Change &&change);

    void poll();
    // One reading: put into `readings`, or counted as the error it failed
    // with. asked: one an event datagram asked for, whose event message
    // waits for it.
    void read(bool asked = false);
    void readOnRequest();
    // Switches off the pulses that are due (a try each); the others wait.
    void runPulses();
    void announcePulses();
    // A write handed over; after finish() it is answered, not made.
    void write(const WriteCommand &command);
    // Writes one output and reads its group back into result.
    void switchOutput(const OutputRef &output, bool on, WriteResult &result);
    void noteOutcome(const NumberedError *error);
    void finishWork();

    Settings m_settings;
    Metrics *m_metrics;
    LatestReading *m_readings;
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    // Counted up by a post to empty mail; the unit thread waits on it.
    std::atomic<uint32_t> m_posted{0};
    Mail m_mail;

    // The unit's thread's own.
    std::unique_ptr<VELTRALib::ModbusVeltra> m_unit;
    std::optional<VELTRALib::Schedule> m_schedule;
    LinkWatch m_linkWatch;
    bool m_readPending = false;
    std::optional<SteadyClock::time_point> m_lastRequestedRead;
    LinkInfo m_link;
    bool m_linkKnown = false;
    QMap<int, Pulse> m_pulses; // by OutputRef::key()
    bool m_finished = false;
    std::atomic<bool> m_done{false};
};

} // namespace bridge
