/*
 * Runs a timed loop that reads the unit and writes a row for a reading, an error, an event or a
 * count of dropped events to one descriptor. In each slot run() waits, takes the datagrams that
 * are there, reports drops and then reads. open() has to come before run() when events are wanted.
 * interrupt() reaches the loop through a flag and a pipe shared by the whole process, while
 * m_ended stops waiting and writing once the output is gone.
 */
#include "watch.h"

#include "numberederror.h"
#include "schedule.h"
#include "unittext.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace veltracli {

namespace {

// Write end of the current watch's pipe, or -1 while there is none. Being static, it lets
// interrupt() work without an object.
std::atomic<int> wakeFd{-1};
volatile std::sig_atomic_t interrupted = 0;

// How many datagrams are taken between two looks at the clock, so that a
// flood cannot push a reading past its slot.
constexpr int kEventsPerClockCheck = 64;

QString quotedIfNeeded(const QString &field)
{
    if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')))
        return field;
    // The field a"b,c becomes "a""b,c": inner quotes are doubled before the outer pair goes on.
    QString quoted = field;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Fields that are ours (times, channel texts, numbers, kinds) need no escape.
QByteArray csvRow(const QString &time, const QStringList &channels, const QString &error,
                  const QString &description, const QString &kind, const QString &text)
{
    // The order of the fields has to match csvHeader(): time, channels, error, description, kind,
    // text.
    QString line = time;
    for (const QString &channel : channels)
        line += QLatin1Char(',') + channel;
    line += QLatin1Char(',') + error + QLatin1Char(',') + csvTextField(description) + QLatin1Char(',') + kind
        + QLatin1Char(',') + csvTextField(text) + QLatin1Char('\n');
    return line.toUtf8();
}

const QStringList &noChannels()
{
    // One empty field per channel keeps error, kind and text under their headings in rows without
    // a reading.
    static const QStringList empty(VELTRALib::kChannelCount, QString());
    return empty;
}

QByteArray jsonRow(const unittext::JsonObject &object)
{
    return object.compact() + '\n';
}

} // namespace

QString csvTextField(const QString &text)
{
    QString field = unittext::escaped(text);
    // A spreadsheet runs a cell that begins like a formula.
    static const QString formulaStart = QStringLiteral("=+-@\t\r");
    // This test has to come before the quoting, which would hide the first character behind a
    // quote. An escaped text of =1,2 becomes '=1,2 here and leaves as "'=1,2".
    if (!field.isEmpty() && formulaStart.contains(field.front()))
        field.prepend(QLatin1Char('\''));
    return quotedIfNeeded(field);
}

QByteArray csvHeader()
{
    QString line = QStringLiteral("time");
    for (const QString &name : VELTRALib::channelNames())
        line += QLatin1Char(',') + name;
    return (line + QStringLiteral(",error,description,kind,text\n")).toUtf8();
}

QByteArray readingRow(RowFormat format, const QDateTime &time, const VELTRALib::UnitStatus &status)
{
    if (format == RowFormat::JsonLines) {
        unittext::JsonObject object = VELTRALib::statusObject(status);
        return jsonRow(object.add(u"time", unittext::isoTime(time)));
    }
    QStringList channels;
    for (int i = 0; i < VELTRALib::kChannelCount; ++i)
        channels << VELTRALib::channelText(i, status.channels[size_t(i)]);
    return csvRow(unittext::isoTime(time), channels, QString(), QString(), QStringLiteral("reading"), QString());
}

QByteArray errorRow(RowFormat format, const QDateTime &time, qint32 number, const QString &description)
{
    if (format == RowFormat::JsonLines)
        return jsonRow(unittext::JsonObject()
                           .add(u"time", unittext::isoTime(time))
                           .add(u"kind", "error")
                           .add(u"error", qint64(number))
                           .add(u"description", description));
    return csvRow(unittext::isoTime(time), noChannels(), QString::number(number), description,
                  QStringLiteral("error"), QString());
}

QByteArray eventRow(RowFormat format, const QDateTime &time, const QString &text)
{
    if (format == RowFormat::JsonLines)
        return jsonRow(
            unittext::JsonObject().add(u"time", unittext::isoTime(time)).add(u"kind", "event").add(u"text", text));
    return csvRow(unittext::isoTime(time), noChannels(), QString(), QString(), QStringLiteral("event"), text);
}

QByteArray droppedRow(RowFormat format, const QDateTime &time, quint64 count)
{
    if (format == RowFormat::JsonLines)
        return jsonRow(unittext::JsonObject()
                           .add(u"time", unittext::isoTime(time))
                           .add(u"kind", "dropped")
                           .add(u"count", qint64(count)));
    // CSV has no column for a count, so the number goes under text; the JSON row has a count field
    // of its own.
    return csvRow(unittext::isoTime(time), noChannels(), QString(), QString(), QStringLiteral("dropped"),
                  QString::number(count));
}

Watch::Watch(VELTRALib::VELTRA &unit, const WatchOptions &options, int outputFd)
    : m_unit(unit), m_options(options), m_output(outputFd)
{
    // Non-blocking, so that the write in interrupt() cannot hang on a full pipe. If no pipe can be
    // made the watch still runs, since ppoll skips negative descriptors, and the flag alone ends
    // it.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    // A flag left by an earlier watch would end this one before its first reading.
    interrupted = 0;
    wakeFd = m_wake[1];
}

Watch::~Watch()
{
    // Withdrawn before the close, so that a signal coming later does not write to a closed or
    // reused descriptor.
    wakeFd = -1;
    for (int fd : {m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void Watch::interrupt() noexcept
{
    // The flag is set first, so it is already up when the byte wakes the loop. The result of the
    // write does not matter: a full pipe wakes ppoll just as well.
    interrupted = 1;
    const int fd = wakeFd;
    const char byte = 0;
    if (fd >= 0)
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

bool Watch::open(QString *error)
{
    if (m_options.eventsPort == 0)
        return true;
    if (const int failure = m_events.bind(quint16(m_options.eventsPort))) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(failure));
        return false;
    }
    return true;
}

int Watch::run()
{
    if (m_options.format == RowFormat::Csv)
        write(csvHeader());
    VELTRALib::Schedule schedule(Clock::now(), std::chrono::milliseconds(m_options.intervalMs));
    qint64 done = 0;
    while (!m_ended) {
        const auto due = schedule.due();
        if (!waitUntil(due))
            break;
        takeEvents(due); // what came before the reading is written before it
        writeDropped();
        // Taken after the event rows are written, so the time they cost shows as the gap between
        // due and began.
        const auto began = Clock::now();
        if (onReading)
            onReading(due, began);
        read();
        // A failed reading counts too, and so does one that changesOnly keeps silent: with a count
        // of 3 and one error, two readings and the error complete the run.
        ++done;
        if (m_options.count > 0 && done >= m_options.count)
            break;
        schedule.advance(Clock::now());
    }
    // Reports what was dropped since the last reading when the loop ends between slots. It writes
    // nothing once the output is gone.
    writeDropped();
    return m_status;
}

bool Watch::waitUntil(Clock::time_point due)
{
    for (;;) {
        if (interrupted || m_ended)
            return false;
        const auto left = due - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        // ppoll wants seconds and nanoseconds apart: 1.5 s left is 1500000000 ns and gives 1 and
        // 500000000.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        // The output is watched for nothing but an error: a reader that went
        // away ends the watch even while no row is due.
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_events.fd(), POLLIN, 0}, {m_output, 0, 0}};
        // A signal that arrives after the flag was tested but before this call would be slept
        // through on the flag alone; its byte in the pipe makes ppoll return at once.
        const int rc = ::ppoll(fds, 3, &timeout, nullptr);
        if (rc < 0 && errno != EINTR)
            return true;
        // On a timeout or a caught signal the top of the loop decides again whether to stop, read
        // or wait for the rest.
        if (rc <= 0)
            continue;
        // ppoll reports these two even though no events were asked for on the output. m_status
        // stays 0, so this is a quiet end.
        if (fds[2].revents & (POLLERR | POLLHUP)) {
            m_ended = true;
            return false;
        }
        if (fds[0].revents)
            return false;
        if (fds[1].revents)
            takeEvents(due);
    }
}

void Watch::takeEvents(Clock::time_point until)
{
    events::Datagram datagram;
    for (int taken = 1; !m_ended && m_events.receive(datagram); ++taken) {
        // The allowance covers the whole slot, not one call, as waitUntil() may call this many
        // times. Of 1200 events received in a slot, 1000 become rows and 200 are added to
        // m_dropped.
        if (m_eventRows < kMaxEventRowsPerSlot) {
            ++m_eventRows;
            write(eventRow(m_options.format, datagram.arrived, datagram.text()));
        } else {
            ++m_dropped;
        }
        // The reading keeps its slot; what is left waits in the socket.
        if (taken % kEventsPerClockCheck == 0 && Clock::now() >= until)
            break;
    }
}

void Watch::writeDropped()
{
    // The system's own count covers what overflowed the socket meanwhile.
    const quint32 system = m_events.systemDropped();
    // The unsigned difference stays right when the 32-bit total wraps: from 4294967290 to 5 it
    // gives 11.
    m_dropped += quint32(system - m_systemDropped);
    m_systemDropped = system;
    // Opens the allowance for the next slot. It stands before the early return because it is due
    // even when nothing was dropped.
    m_eventRows = 0;
    if (m_dropped == 0 || m_ended)
        return;
    write(droppedRow(m_options.format, QDateTime::currentDateTime(), m_dropped));
    m_dropped = 0;
}

void Watch::read()
{
    // Taken before the reading, so a slow answer or an error still carries the time at which it
    // was asked for.
    const QDateTime time = QDateTime::currentDateTime();
    try {
        const VELTRALib::UnitStatus status = VELTRALib::readStatus(m_unit);
        // With no last reading the row counts as changed, so the first one is written even under
        // changesOnly. Only channels are compared: a new host, port or identity alone makes no
        // row.
        const bool changed = !m_last || !m_last->sameChannels(status);
        if (!m_options.changesOnly || changed)
            write(readingRow(m_options.format, time, status));
        m_last = status;
    } catch (const NumberedError &error) {
        // The row after an error is written whatever it holds: it shows the
        // unit back. The component reconnects by itself.
        m_last.reset();
        write(errorRow(m_options.format, time, error.number(), error.description()));
    }
}

void Watch::write(const QByteArray &row)
{
    qsizetype done = 0;
    while (!m_ended && done < row.size()) {
        // A pipe or terminal may take only part of a row, so the loop goes on from where the last
        // write stopped. A signal does not cut the row short either, as EINTR is tried again.
        const ssize_t n = ::write(m_output, row.constData() + done, size_t(row.size() - done));
        if (n >= 0) {
            done += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        // A reader that went away ends the watch quietly; anything else is told.
        if (errno != EPIPE) {
            std::fprintf(stderr, "veltra-cli: cannot write: %s\n", std::strerror(errno));
            m_status = 1;
        }
        m_ended = true;
    }
}

} // namespace veltracli
