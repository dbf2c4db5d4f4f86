#pragma once

#include "benchunit.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

// The bridge as a program of its own for the benchmarks, the figures of a
// process from /proc and a plain GET, shared by the bridge's benchmarks.
namespace benchbridge {

using Clock = std::chrono::steady_clock;

inline quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The port a program announces on its standard error in a line that `line`
// matches (its first capture), or 0 when none came within 5 s.
inline quint16 announcedPort(QProcess &process, const QRegularExpression &line)
{
    QByteArray log;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        process.waitForReadyRead(100);
        log += process.readAllStandardError();
        const auto match = line.match(QString::fromUtf8(log));
        if (match.hasMatch())
            return quint16(match.captured(1).toUInt());
    }
    return 0;
}

// The bridge started as a program against the in-process unit; the HTTP
// port is read from its log.
struct BridgeProcess {
    QProcess process;
    quint16 httpPort = 0;
    quint16 unitPort = 0; // the in-process simulator's when 0

    bool start(const QStringList &extra)
    {
        QStringList arguments{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                              QString::number(unitPort ? unitPort : bench::unit().port()), QStringLiteral("--http"),
                              QStringLiteral("127.0.0.1:0")};
        // VELTRA_BENCH_BRIDGE: another build's program, for a run that
        // takes turns between two builds of the bridge under one benchmark.
        const QString program = qEnvironmentVariableIsSet("VELTRA_BENCH_BRIDGE")
            ? qEnvironmentVariable("VELTRA_BENCH_BRIDGE")
            : QStringLiteral(VELTRA_BRIDGE_PATH);
        process.start(program, arguments + extra);
        if (!process.waitForStarted(5000))
            return false;
        static const QRegularExpression listening(QStringLiteral("HTTP listening on 127\\.0\\.0\\.1:(\\d+)"));
        httpPort = announcedPort(process, listening);
        return httpPort != 0;
    }
    ~BridgeProcess()
    {
        process.terminate();
        process.waitForFinished(3000);
    }
};

struct ProcessFigures {
    double cpuSeconds = 0;
    double rssKiB = 0;
};

// CPU seconds of each of a process's threads, by name (threads of one name
// summed), to the nanosecond (the scheduler's own account): where its time goes.
inline QMap<QString, double> threadCpuOf(qint64 pid)
{
    QMap<QString, double> cpu;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (!comm.open(QIODevice::ReadOnly) || !schedstat.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll().trimmed());
        cpu[name] += double(schedstat.readAll().split(' ').value(0).toLongLong()) / 1e9;
    }
    return cpu;
}

inline ProcessFigures figuresOf(qint64 pid)
{
    ProcessFigures figures;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // Fields 14 and 15 of the file (utime, stime) are 12 and 13 after the name.
        figures.cpuSeconds = double(fields.value(11).toLongLong() + fields.value(12).toLongLong())
            / double(::sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                figures.rssKiB = line.mid(6).trimmed().split(' ').first().toDouble();
    return figures;
}

// A TCP connection from source (an address of 127.0.0.0/8, so that the
// server sees another peer) to 127.0.0.1:port; flags go to socket(), e.g.
// SOCK_NONBLOCK, in which case it may still be connecting on return. The
// descriptor is returned even when connect() failed, for the caller to close.
inline int connectFrom(const char *source, quint16 port, int flags, bool *connected = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &own.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (connected)
        *connected = ok;
    return fd;
}

// One GET on a connection of its own from the source address, read to its
// end within the time; false on failure or an answer other than 200.
inline bool getOnce(quint16 port, const char *path, const char *source = "127.0.0.1",
                    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    bool ok = false;
    const int fd = connectFrom(source, port, 0, &ok);
    const timeval limit{time_t(timeout.count() / 1000), suseconds_t(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    char buffer[8192];
    char first[12];
    ssize_t total = 0;
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (total < 12)
            std::memcpy(first + total, buffer, size_t(std::min<ssize_t>(n, 12 - total)));
        total += n;
    }
    ::close(fd);
    return ok && total > 12 && std::memcmp(first, "HTTP/1.1 200", 12) == 0;
}

} // namespace benchbridge
