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
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class NumberedError;

namespace bridge {

class LatestReading;
class Metrics;

// The one thread that talks to the unit. It owns the component, reads the
// unit on the drift-free schedule, and executes writes and the offs of
// pulses between readings; its readings go to the main thread through a
// LatestReading, everything else it learns as queued signals. Created on the main thread, then moved to its own QThread:
// start() and everything after run there.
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
    ~UnitWorker() override;

    // finish() has run to its end; readable from any thread.
    bool isDone() const { return m_done; }

    // A reading as soon as the gap allows, beside the schedule (which does
    // not move). Callable from any thread; requests that come while one is
    // waiting or running make one reading more at most, so a flood of them
    // never reads the unit more than once a gap.
    void requestRead();

public slots:
    // Points the component at the unit and makes the first reading.
    void start();
    void execute(const bridge::WriteCommand &command);
    // Stops polling, makes one attempt to switch off each pending pulse
    // (the unit is not left on because the bridge stops), releases the
    // component, emits finished() and ends the thread's event loop.
    void finish();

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

    void poll();
    // One reading: put into `readings`, or counted as the error it failed
    // with. asked: one an event datagram asked for, whose event message
    // waits for it.
    void read(bool asked = false);
    void schedulePoll();
    void readOnRequest();
    void readAfterReconnect();
    void runPulses();
    void schedulePulses();
    void announcePulses();
    // Writes one output and reads its group back into result.
    void switchOutput(const OutputRef &output, bool on, WriteResult &result);
    void noteOutcome(const NumberedError *error);

    Settings m_settings;
    Metrics *m_metrics;
    LatestReading *m_readings;
    std::unique_ptr<VELTRALib::ModbusVeltra> m_unit;
    std::optional<VELTRALib::Schedule> m_schedule;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_pulseTimer = nullptr;
    QTimer *m_gapTimer = nullptr;
    LinkWatch m_linkWatch;
    std::atomic<bool> m_readRequested{false};
    std::optional<SteadyClock::time_point> m_lastRequestedRead;
    LinkInfo m_link;
    bool m_linkKnown = false;
    QMap<int, Pulse> m_pulses; // by OutputRef::key()
    bool m_finished = false;
    std::atomic<bool> m_done{false};
};

} // namespace bridge
