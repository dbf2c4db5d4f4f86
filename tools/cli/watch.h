#pragma once

#include "datagramreceiver.h"
#include "unitstatus.h"
#include "veltra.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// veltra-cli watch: a reading of the unit on a fixed schedule, one row each,
// with the event datagrams between them, as CSV or JSON lines.
namespace veltracli {

enum class RowFormat { Csv, JsonLines };

struct WatchOptions {
    int intervalMs = 1000;
    RowFormat format = RowFormat::Csv;
    bool changesOnly = false;
    qint64 count = 0;   // readings to make; 0 for no end but a signal
    int eventsPort = 0; // UDP port for event datagrams; 0 for none
};

// At most this many event rows between two readings: under a flood the rest
// are counted, not written, and a row of kind "dropped" tells how many.
constexpr int kMaxEventRowsPerSlot = 1000;

// The rows, each a whole line with its line end.
QByteArray csvHeader();
QByteArray readingRow(RowFormat format, const QDateTime &time, const VELTRALib::UnitStatus &status);
QByteArray errorRow(RowFormat format, const QDateTime &time, qint32 number, const QString &description);
QByteArray eventRow(RowFormat format, const QDateTime &time, const QString &text);
QByteArray droppedRow(RowFormat format, const QDateTime &time, quint64 count);

// A CSV field of outside text: escaped by the one rule, guarded against a
// spreadsheet taking it for a formula, quoted where CSV needs it.
QString csvTextField(const QString &text);

class Watch
{
public:
    using Clock = std::chrono::steady_clock;

    // Rows go to outputFd, which the watch does not close.
    Watch(VELTRALib::VELTRA &unit, const WatchOptions &options, int outputFd);
    ~Watch();

    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // Binds the event port when one is asked for; false with the reason.
    bool open(QString *error);

    // Reads until the count is reached, interrupt() is called or the output
    // is closed. Returns 0, or 1 when the output failed otherwise.
    int run();

    // Ends the running watch after the row in progress. Safe in a signal
    // handler; one watch runs at a time.
    static void interrupt() noexcept;

    // Told of each reading's slot on the schedule and when it really began.
    std::function<void(Clock::time_point due, Clock::time_point began)> onReading;

private:
    bool waitUntil(Clock::time_point due);
    void takeEvents(Clock::time_point until);
    void writeDropped();
    void read();
    void write(const QByteArray &row);

    VELTRALib::VELTRA &m_unit;
    WatchOptions m_options;
    int m_output;
    events::DatagramReceiver m_events;
    int m_wake[2] = {-1, -1};
    std::optional<VELTRALib::UnitStatus> m_last;
    int m_eventRows = 0;     // event rows written since the last reading
    quint64 m_dropped = 0;   // events not written since the last dropped row
    quint32 m_systemDropped = 0;
    bool m_ended = false;
    int m_status = 0;
};

} // namespace veltracli
