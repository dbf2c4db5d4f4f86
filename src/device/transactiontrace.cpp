/*
 * Formats transaction records as single lines of text and writes them to a C stream. traceLine()
 * joins the time since a start point, a description of the request or connection, and the result,
 * which outcome() takes from values() for an answered request. A TraceWriter fixes its start point
 * on construction, so the times in its lines count from there. A writer from open() owns its file
 * and closes it when destroyed; one made on a caller's stream leaves the closing to the caller,
 * and the stream must outlive it.
 */
#include "transactiontrace.h"

#include "numberederror.h"
#include "unittext.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstring>

namespace VELTRALib {

namespace {

// A host with a colon in it, such as an IPv6 literal, goes in brackets so that the port can be
// told apart: ::1 with port 502 gives [::1]:502.
QString address(const Transaction &record)
{
    const QString host = record.host.toString();
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(record.port)
                                           : QStringLiteral("%1:%2").arg(host).arg(record.port);
}

// A trace line must stay one line and must not drive a terminal.
using unittext::escaped;

// Function 0x2B (43) is tested first because its answer is text. A record with neither bits nor
// registers, such as a write, gives "ok". Whichever array is set must hold at least count entries.
QString values(const Transaction &record)
{
    if (record.function == 0x2B)
        return QLatin1Char('"') + escaped(record.text) + QLatin1Char('"');
    if (record.bits) {
        // Starts as all zeros and only sets the ones, the first bit leftmost: 1, 0, 1 gives "101".
        QString bits(record.count, QLatin1Char('0'));
        for (int i = 0; i < record.count; ++i)
            if (record.bits[i])
                bits[i] = QLatin1Char('1');
        return bits;
    }
    if (record.registers) {
        QStringList words;
        for (int i = 0; i < record.count; ++i)
            words << QString::number(record.registers[i]);
        return words.join(QLatin1Char(' '));
    }
    return QStringLiteral("ok");
}

QString outcome(const Transaction &record)
{
    switch (record.outcome) {
    case Transaction::Outcome::Done:
        return record.kind == Transaction::Kind::Request ? values(record) : QStringLiteral("ok");
    case Transaction::Outcome::Exception:
        return QStringLiteral("exception %1").arg(record.exceptionCode);
    case Transaction::Outcome::TimedOut:
        return QStringLiteral("no answer within %1 ms").arg(record.timeoutMs);
    case Transaction::Outcome::Failed:
        // Leaves the switch for the return below, which also copes with a record that carries no
        // error object.
        break;
    }
    return record.error ? QStringLiteral("error %1 %2").arg(record.error->number()).arg(escaped(record.error->description()))
                        : QStringLiteral("error");
}

} // namespace

QString traceLine(const Transaction &record, Transaction::Clock::time_point start)
{
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(record.startedAt - start).count();
    // The fraction is padded to six digits: 2005000 µs gives 2.005000, where unpadded digits would
    // read 2.5000.
    const QString time = QStringLiteral("%1.%2").arg(since / 1000000).arg(qAbs(since % 1000000), 6, 10, QLatin1Char('0'));
    const bool timedOut = record.outcome == Transaction::Outcome::TimedOut;
    QString what;
    switch (record.kind) {
    case Transaction::Kind::Connect:
        what = QStringLiteral("CONNECT ") + address(record);
        break;
    case Transaction::Kind::Reconnect:
        what = QStringLiteral("RECONNECT ") + address(record);
        break;
    case Transaction::Kind::Dropped:
        // Returns at once, so this line carries neither an outcome nor a round-trip time.
        return QStringLiteral("%1 DROPPED %2 closed by the unit").arg(time, address(record));
    case Transaction::Kind::Request:
        what = QStringLiteral("FC%1 start=%2 count=%3")
                   .arg(record.function, 2, 10, QLatin1Char('0'))
                   .arg(record.address)
                   .arg(record.count);
        // The field defaults to -1, so 0 counts as a written value and is shown.
        if (record.value >= 0)
            what += QStringLiteral(" value=%1").arg(record.value);
        break;
    }
    // Three bits read by function 02 give, for example, "0.001234 FC02 start=0 count=3 -> 101 850
    // us"; a time-out puts TIMEOUT before the FC.
    return QStringLiteral("%1 %2%3 -> %4 %5 us")
        .arg(time, timedOut ? QStringLiteral("TIMEOUT ") : QString(), what, outcome(record))
        .arg(record.roundTrip.count());
}

TraceWriter::TraceWriter(std::FILE *stream) : TraceWriter(stream, false) {}

TraceWriter::TraceWriter(std::FILE *stream, bool owned)
    : m_stream(stream), m_owned(owned), m_start(Transaction::Clock::now())
{
}

TraceWriter::~TraceWriter()
{
    if (m_owned)
        std::fclose(m_stream);
}

std::unique_ptr<TraceWriter> TraceWriter::open(const QString &path, QString *error)
{
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "ae");
    if (!file) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // The owning constructor is private, which rules out make_unique. From here the writer closes
    // the file, even if building the mark throws.
    std::unique_ptr<TraceWriter> writer(new TraceWriter(file, true));
    const QString mark = QStringLiteral("TRACE START %1\n").arg(unittext::isoTime(QDateTime::currentDateTime()));
    std::fputs(mark.toUtf8().constData(), file);
    std::fflush(file);
    return writer;
}

void TraceWriter::transaction(const Transaction &record) noexcept
{
    // An exception that left this noexcept method would end the program, so formatting stays
    // inside the try.
    try {
        const QByteArray line = traceLine(record, m_start).toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), m_stream);
        std::fputc('\n', m_stream);
        std::fflush(m_stream);
    } catch (...) {
        // Out of memory while formatting: the trace loses a line, the call goes on.
    }
}

} // namespace VELTRALib
