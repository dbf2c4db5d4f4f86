#pragma once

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

// The rows, each a whole line with its line end.
QByteArray csvHeader();
QByteArray readingRow(RowFormat format, const QDateTime &time, const UnitStatus &status);
QByteArray errorRow(RowFormat format, const QDateTime &time, qint32 number, const QString &description);
QByteArray eventRow(RowFormat format, const QDateTime &time, const QByteArray &datagram);
// ISO 8601 with milliseconds and the offset of the time's zone (+09:00).
QString isoTime(const QDateTime &time);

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
    void takeEvents();
    void read();
    void write(const QByteArray &row);

    VELTRALib::VELTRA &m_unit;
    WatchOptions m_options;
    int m_output;
    int m_events = -1;
    int m_wake[2] = {-1, -1};
    std::optional<UnitStatus> m_last;
    bool m_ended = false;
    int m_status = 0;
};

} // namespace veltracli
