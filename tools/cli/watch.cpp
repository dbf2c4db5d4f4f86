#include "watch.h"

#include "numberederror.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace veltracli {

namespace {

std::atomic<int> wakeFd{-1};
volatile std::sig_atomic_t interrupted = 0;

constexpr int kCsvTrailingColumns = 4; // error, description, kind, text

// A terminal must never act on a datagram, and CSV readers differ on control
// characters: every one but tab, CR and LF is shown as its Unicode control
// picture (NUL as U+2400), so that the field reads the same everywhere.
QString withControlPictures(QString text)
{
    for (QChar &c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\r' && u != u'\n'))
            c = QChar(char16_t(0x2400 + u));
        else if (u == 0x7f)
            c = QChar(char16_t(0x2421));
    }
    return text;
}

QString csvField(const QString &text)
{
    const QString field = withControlPictures(text);
    if (!field.contains(QLatin1Char(',')) && !field.contains(QLatin1Char('"')) && !field.contains(QLatin1Char('\n'))
        && !field.contains(QLatin1Char('\r')))
        return field;
    QString quoted = field;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray csvRow(const QString &time, const QStringList &channels, const QStringList &trailing)
{
    QStringList fields{time};
    fields << channels << trailing;
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i)
            line += QLatin1Char(',');
        line += csvField(fields[i]);
    }
    line += QLatin1Char('\n');
    return line.toUtf8();
}

QByteArray jsonRow(QJsonObject object, const QDateTime &time)
{
    object.insert(QStringLiteral("time"), isoTime(time));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QDateTime now() { return QDateTime::currentDateTime(); }

} // namespace

QString isoTime(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    return QStringLiteral("%1%2%3:%4")
        .arg(time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")))
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
        .arg(qAbs(offset) / 60 % 60, 2, 10, QLatin1Char('0'));
}

QByteArray csvHeader()
{
    return csvRow(QStringLiteral("time"), channelNames(),
                  {QStringLiteral("error"), QStringLiteral("description"), QStringLiteral("kind"),
                   QStringLiteral("text")});
}

QByteArray readingRow(RowFormat format, const QDateTime &time, const UnitStatus &status)
{
    if (format == RowFormat::JsonLines)
        return jsonRow(statusObject(status), time);
    QStringList channels;
    for (int i = 0; i < channelNames().size(); ++i)
        channels << channelText(i, status.channels[size_t(i)]);
    return csvRow(isoTime(time), channels, {QString(), QString(), QStringLiteral("reading"), QString()});
}

QByteArray errorRow(RowFormat format, const QDateTime &time, qint32 number, const QString &description)
{
    if (format == RowFormat::JsonLines)
        return jsonRow({{QStringLiteral("kind"), QStringLiteral("error")},
                        {QStringLiteral("error"), number},
                        {QStringLiteral("description"), description}},
                       time);
    return csvRow(isoTime(time), QStringList(channelNames().size(), QString()),
                  {QString::number(number), description, QStringLiteral("error"), QString()});
}

QByteArray eventRow(RowFormat format, const QDateTime &time, const QByteArray &datagram)
{
    // Decoded as the monitor's event receiver decodes it: the whole datagram
    // in the system's code page.
    QStringDecoder decoder(QStringDecoder::System);
    const QString text = decoder.decode(datagram);
    if (format == RowFormat::JsonLines)
        return jsonRow({{QStringLiteral("kind"), QStringLiteral("event")}, {QStringLiteral("text"), text}}, time);
    return csvRow(isoTime(time), QStringList(channelNames().size(), QString()),
                  {QString(), QString(), QStringLiteral("event"), text});
}

Watch::Watch(VELTRALib::VELTRA &unit, const WatchOptions &options, int outputFd)
    : m_unit(unit), m_options(options), m_output(outputFd)
{
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    interrupted = 0;
    wakeFd = m_wake[1];
}

Watch::~Watch()
{
    wakeFd = -1;
    for (int fd : {m_wake[0], m_wake[1], m_events})
        if (fd >= 0)
            ::close(fd);
}

void Watch::interrupt() noexcept
{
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
    // Every local IPv4 address, as the monitor's event receiver binds.
    m_events = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(quint16(m_options.eventsPort));
    const int on = 1;
    if (m_events < 0 || ::setsockopt(m_events, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0
        || ::bind(m_events, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

int Watch::run()
{
    if (m_options.format == RowFormat::Csv)
        write(csvHeader());
    const auto start = Clock::now();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(m_options.intervalMs));
    qint64 slot = 0;
    qint64 done = 0;
    while (!m_ended) {
        const auto due = start + slot * interval;
        if (!waitUntil(due))
            break;
        takeEvents(); // what came before the reading is written before it
        const auto began = Clock::now();
        if (onReading)
            onReading(due, began);
        read();
        ++done;
        if (m_options.count > 0 && done >= m_options.count)
            break;
        // The next slot that has not begun: an overrun is not made up.
        const auto elapsed = Clock::now() - start;
        slot = qMax(slot + 1, qint64((elapsed + interval - Clock::duration(1)) / interval));
    }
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
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
        // The output is watched for nothing but an error: a reader that went
        // away ends the watch even while no row is due.
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_events, POLLIN, 0}, {m_output, 0, 0}};
        const int rc = ::ppoll(fds, 3, &timeout, nullptr);
        if (rc < 0 && errno != EINTR)
            return true;
        if (rc <= 0)
            continue;
        if (fds[2].revents & (POLLERR | POLLHUP)) {
            m_ended = true;
            return false;
        }
        if (fds[0].revents)
            return false;
        if (fds[1].revents)
            takeEvents();
    }
}

void Watch::takeEvents()
{
    if (m_events < 0)
        return;
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        iovec part{buffer.data(), size_t(buffer.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_events, &message, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The time the datagram arrived, not the time it is written.
        QDateTime time = now();
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                time = QDateTime::fromMSecsSinceEpoch(qint64(stamp.tv_sec) * 1000 + stamp.tv_usec / 1000);
            }
        write(eventRow(m_options.format, time, buffer.left(qsizetype(n))));
        if (m_ended)
            return;
    }
}

void Watch::read()
{
    const QDateTime time = now();
    try {
        const UnitStatus status = readStatus(m_unit);
        const bool changed = !m_last || !m_last->sameChannels(status);
        if (!m_options.changesOnly || changed)
            write(readingRow(m_options.format, time, status));
        m_last = status;
    } catch (const NumberedError &error) {
        // The row after an error is written whatever it holds: it shows the
        // unit back. The component reconnects by itself at the next reading.
        m_last.reset();
        write(errorRow(m_options.format, time, error.number(), error.description()));
    }
}

void Watch::write(const QByteArray &row)
{
    qsizetype done = 0;
    while (!m_ended && done < row.size()) {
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
