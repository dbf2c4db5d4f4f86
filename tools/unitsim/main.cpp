// veltra-unitsim: a simulated I/O unit on Modbus/TCP, driven from its console.

#include "consoleinput.h"
#include "defaults.h"
#include "standarddescriptors.h"
#include "stopsignals.h"
#include "unitcommands.h"
#include "unitsimulator.h"

#include <QCommandLineParser>
#include <QHash>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

namespace {

// ^C and the service manager end it; the rest keep their default.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

QString usageText()
{
    QString text = QStringLiteral(
        "usage: veltra-unitsim [--listen ADDR] [--port N] [--events HOST:PORT]\n"
        "                      [--auto MS] [--identity VENDOR,PRODUCT,REVISION] [--log]\n"
        "                      [--FAULT VALUE ...]\n"
        "  -h, --help      this text\n"
        "  --listen ADDR   address to listen on (default 127.0.0.1)\n"
        "  --port N        Modbus/TCP port (default %1)\n"
        "  --events H:P    where event datagrams go (default 127.0.0.1:%2); given\n"
        "                  more than once, each datagram goes to every target\n"
        "  --auto MS       toggle a random input every MS milliseconds\n"
        "  --identity V,P,R  the identity answered to function 43\n"
        "  --log           one line per request served on standard error: client,\n"
        "                  function, address, count and the answer as sent; and\n"
        "                  each fault set, each connection closed by a limit\n"
        "Faults and limits, each the console command of the same name with commas\n"
        "for its blanks (--except 2,6 is \"except 2 6\"):\n")
                       .arg(VELTRALib::defaults::kUnitPort)
                       .arg(VELTRALib::defaults::kEventPort);
    for (const unitsim::CatalogueEntry &entry : unitsim::catalogue()) {
        const QString value = QString(entry.arguments).replace(QLatin1Char(' '), QLatin1Char(','));
        const QString option = QStringLiteral("--%1 %2").arg(entry.name, value);
        text += unitsim::helpColumns(QStringLiteral("  ") + option, entry.help, 24) + QLatin1Char('\n');
    }
    return text + QStringLiteral("Commands are read from standard input; type \"help\" for the list.\n");
}

// Returns the exit status for a bad command line, 2, so that a check in main() can report and
// leave in one statement. Failing to catch the signals or to listen ends with 1 instead.
int usage(const QString &why)
{
    std::fprintf(stderr, "veltra-unitsim: %s\n%s", why.toLocal8Bit().constData(), usageText().toLocal8Bit().constData());
    return 2;
}

// write() may take only part of the bytes, so done advances by what it took: of 10 bytes with 4
// taken, a second call sends the other 6. A failure other than an interrupted call drops the rest,
// and the caller isn't told.
void writeAll(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

// The console and the log share the terminal: a log line written while a
// command is being typed goes above it, and the line is drawn again.
struct Terminal {
    // Guards input and logOverInput once the unit runs, together with the writes that belong to
    // them, so a log line can't land in the middle of an echo. It isn't recursive: print() and
    // log() take it themselves and must be called without it.
    std::mutex mutex;
    std::optional<ConsoleInput> input;
    bool logOverInput = false; // the log goes to the terminal being edited on

    // An empty text with prompt set just draws the input line again, which is how a command
    // without output gets its next prompt.
    void print(const QString &text, bool prompt)
    {
        QByteArray out = text.isEmpty() ? QByteArray() : text.toLocal8Bit() + '\n';
        std::lock_guard lock(mutex);
        if (prompt && input->editing())
            out += input->redraw();
        writeAll(1, out);
    }

    void log(const QString &line)
    {
        std::lock_guard lock(mutex);
        if (logOverInput) {
            // Carriage return and erase-to-end clear the line being typed; the log line takes its
            // place, and redraw() puts the input back below it.
            writeAll(2, QByteArray("\r\x1b[K") + line.toLocal8Bit() + '\n');
            writeAll(1, input->redraw());
        } else {
            writeAll(2, line.toLocal8Bit() + '\n');
        }
    }
};

Terminal terminal;

// Line editing on a terminal that is ours: the console's own echo instead
// of the terminal's, Ctrl+C still a signal, Ctrl+Z off (a stopped simulator
// would hold its clients). Restored however the program ends normally.
class RawTerminal
{
public:
    RawTerminal()
    {
        // A background process group that changed the terminal would be stopped by SIGTTOU, hence
        // the comparison of groups. When one of the three checks fails the terminal stays as it is
        // and active() is false.
        if (!::isatty(0) || ::tcgetpgrp(0) != ::getpgrp() || ::tcgetattr(0, &m_saved) != 0)
            return;
        termios raw = m_saved;
        // ISIG stays set, which keeps Ctrl+C a signal. Without ICANON bytes arrive as they are
        // typed, and VMIN 1 with VTIME 0 lets a read return as soon as there is one.
        raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        raw.c_cc[VSUSP] = _POSIX_VDISABLE;
        m_active = ::tcsetattr(0, TCSANOW, &raw) == 0;
    }
    ~RawTerminal()
    {
        if (m_active)
            ::tcsetattr(0, TCSANOW, &m_saved);
    }
    bool active() const { return m_active; }

private:
    termios m_saved{};
    bool m_active = false;
};

// HOST:PORT, with an IPv6 host in brackets ([::1]:20001).
bool splitHostPort(const QString &text, QString *host, quint16 *port)
{
    // The last colon parts host and port, so those inside an IPv6 address stay with the host:
    // [::1]:20001 splits at index 5 into [::1] and 20001, and the host then loses its brackets. No
    // colon (-1) or nothing before it (0) is refused.
    const int colon = int(text.lastIndexOf(QLatin1Char(':')));
    if (colon <= 0)
        return false;
    QString h = text.left(colon);
    if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    const uint p = text.mid(colon + 1).toUInt(&ok, 10);
    if (!ok || p < 1 || p > 65535 || h.isEmpty())
        return false;
    *host = h;
    *port = quint16(p);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to come before anything opens a descriptor: the code below reads 0 and writes 1 and 2 by
    // number, and a socket that was given one of these would receive console text.
    process::occupyClosedStandardDescriptors();
    UnitSimulator::Options options;
    options.port = VELTRALib::defaults::kUnitPort;
    options.eventHost = QStringLiteral("127.0.0.1");
    options.eventPort = VELTRALib::defaults::kEventPort;
    int autoMs = 0;

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption listen(QStringLiteral("listen"), QString(), QStringLiteral("ADDR"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("N"));
    const QCommandLineOption events(QStringLiteral("events"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption autoToggle(QStringLiteral("auto"), QString(), QStringLiteral("MS"));
    const QCommandLineOption identity(QStringLiteral("identity"), QString(), QStringLiteral("V,P,R"));
    const QCommandLineOption log(QStringLiteral("log"));
    parser.addOptions({help, listen, port, events, autoToggle, identity, log});
    for (const unitsim::CatalogueEntry &entry : unitsim::catalogue())
        parser.addOption(entry.arguments.isEmpty() ? QCommandLineOption(entry.name)
                                                   : QCommandLineOption(entry.name, QString(), QStringLiteral("VALUE")));
    // parse() hands a failure back, where process() would end the program itself, so message and
    // status stay those of usage(). The list of unknown names is empty when something else is
    // wrong, such as a missing value; errorText() then tells.
    if (!parser.parse(arguments)) {
        const QString unknown = parser.unknownOptionNames().value(0);
        return usage(unknown.isEmpty() ? parser.errorText() : QStringLiteral("unknown option %1").arg(unknown));
    }
    if (parser.isSet(help)) {
        std::fputs(usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    bool ok = false;
    if (parser.isSet(listen))
        options.listenAddress = parser.value(listen);
    if (parser.isSet(port)) {
        const uint p = parser.value(port).toUInt(&ok, 10);
        // Checked before the cast, which would turn 65537 into 1. Port 0 is allowed and leaves the
        // choice to the system, which is why the listening line asks the unit for its port.
        if (!ok || p > 65535)
            return usage(QStringLiteral("--port needs a number from 0 to 65535"));
        options.port = quint16(p);
    }
    // The first target in the options, any further one added once the unit exists.
    QList<std::pair<QString, quint16>> moreEventTargets;
    const QStringList eventTargets = parser.values(events);
    for (qsizetype i = 0; i < eventTargets.size(); ++i) {
        QString host;
        quint16 eventPort = 0;
        if (!splitHostPort(eventTargets[i], &host, &eventPort))
            return usage(QStringLiteral("--events needs HOST:PORT"));
        if (i == 0) {
            options.eventHost = host;
            options.eventPort = eventPort;
        } else {
            moreEventTargets.append({host, eventPort});
        }
    }
    if (parser.isSet(autoToggle)) {
        autoMs = parser.value(autoToggle).toInt(&ok, 10);
        if (!ok || autoMs < 1)
            return usage(QStringLiteral("--auto needs a period in milliseconds"));
    }
    if (parser.isSet(identity)) {
        const QStringList parts = parser.value(identity).split(QLatin1Char(','));
        if (parts.size() != 3)
            return usage(QStringLiteral("--identity needs VENDOR,PRODUCT,REVISION"));
        options.vendor = parts[0];
        options.product = parts[1];
        options.revision = parts[2];
    }

    terminal.input.emplace(false);
    if (parser.isSet(log))
        options.log = [](const QString &line) { terminal.log(line); };

    // The fault and limit options, in the order given, as console commands;
    // a reboot waits for the unit to listen.
    UnitSimulator unit(options);
    for (const auto &[host, eventPort] : moreEventTargets)
        unit.addEventTarget(host, eventPort);
    QStringList afterStart;
    QHash<QString, qsizetype> used;
    // A name comes up once for each time its option was given, and used counts which of its values
    // is next: --except 2,6 --except 4,1 runs "except 2 6", then "except 4 1". Options outside the
    // catalogue are passed over.
    for (const QString &name : parser.optionNames()) {
        const auto entry = std::find_if(unitsim::catalogue().begin(), unitsim::catalogue().end(),
                                        [&](const unitsim::CatalogueEntry &e) { return e.name == name; });
        if (entry == unitsim::catalogue().end())
            continue;
        QString command = name;
        if (!entry->arguments.isEmpty())
            command += QLatin1Char(' ')
                       + parser.values(name).value(used[name]++).replace(QLatin1Char(','), QLatin1Char(' '));
        // Before the start a reboot only has its value checked.
        const auto result = unitsim::runCommand(unit, command);
        if (!result.ok)
            return usage(QStringLiteral("--%1: %2").arg(name, result.output));
        if (name == QLatin1String("reboot"))
            afterStart << command;
    }

    QString signalError;
    // Set up before the unit starts and the terminal changes mode, so that a stop signal reaches
    // the loop through fd() and the cleanup behind the loop still runs.
    if (!process::StopSignals::install(kStopSignals, {}, &signalError)) {
        std::fprintf(stderr, "veltra-unitsim: cannot catch the stop signals: %s\n",
                     signalError.toLocal8Bit().constData());
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    QString error;
    if (!unit.start(&error)) {
        std::fprintf(stderr, "veltra-unitsim: cannot listen on %s port %u: %s\n",
                     options.listenAddress.toLocal8Bit().constData(), unsigned(options.port),
                     error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stderr, "veltra-unitsim: listening on %s port %u\n",
                 options.listenAddress.toLocal8Bit().constData(), unsigned(unit.port()));
    for (const QString &command : afterStart)
        unitsim::runCommand(unit, command);
    const RawTerminal raw;
    {
        // The unit may already be logging, so the change to editing is made under the lock. With
        // standard error sent to a file logOverInput stays false, and log lines go there without
        // escape codes.
        std::lock_guard lock(terminal.mutex);
        terminal.input.emplace(raw.active());
        terminal.logOverInput = raw.active() && ::isatty(2);
    }
    if (raw.active())
        terminal.print(QStringLiteral("Type help for the commands; quit or Ctrl+D ends the simulator."), true);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> channel(1, 16);
    using Clock = std::chrono::steady_clock;
    auto nextToggle = Clock::now() + std::chrono::milliseconds(autoMs);
    bool readConsole = true;
    bool quit = false;

    while (!quit) {
        // poll() skips an entry with a negative descriptor. That takes the console out once its
        // input has ended; polled further, it would report ready at once each time and the loop
        // would spin.
        pollfd fds[2] = {{process::StopSignals::fd(), POLLIN, 0}, {readConsole ? 0 : -1, POLLIN, 0}};
        int wait = -1;
        if (autoMs > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextToggle - Clock::now());
            // An overdue toggle leaves a negative time, which poll() would take as waiting without
            // limit, so it is raised to 0.
            wait = int(qMax<qint64>(0, left.count()));
        }
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            break;
        // Looked at before the console, so a stop signal wins over typed input still waiting. An
        // interrupted poll() arrives here with both revents 0 and goes round again.
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char buffer[4096];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            // No console (started in the background): serve until a signal.
            if (n <= 0)
                readConsole = false;
            for (ssize_t i = 0; i < n && !quit; ++i) {
                ConsoleInput::Step step;
                {
                    // The lock covers just the editing step and its echo. It must be released
                    // before the switch below, because print() takes the same mutex, and so does a
                    // log line written while a command runs.
                    std::lock_guard lock(terminal.mutex);
                    step = terminal.input->take(buffer[i]);
                    writeAll(1, step.echo);
                }
                switch (step.kind) {
                case ConsoleInput::Step::Kind::Line: {
                    const auto result = unitsim::runCommand(unit, QString::fromLocal8Bit(step.line));
                    terminal.print(result.output, !result.quit);
                    quit = result.quit;
                    break;
                }
                // No prompt yet: the rest of the long line is still to come, and its end shows up
                // as a step of kind None that echoes a newline.
                case ConsoleInput::Step::Kind::TooLong:
                    terminal.print(QStringLiteral("error: line longer than %1 bytes, skipped to its end")
                                       .arg(unitsim::kMaxLineBytes),
                                   false);
                    break;
                case ConsoleInput::Step::Kind::End:
                    quit = true;
                    break;
                case ConsoleInput::Step::Kind::None:
                    if (step.echo == "\n") // the end of a skipped line
                        terminal.print(QString(), true);
                    break;
                }
            }
        }
        if (autoMs > 0 && Clock::now() >= nextToggle) {
            const int n = channel(random);
            unit.setInput(n, !unit.input(n));
            // Counts on from the planned time, not from now, so delays don't add up. With --auto
            // 100 and a stall until 350 ms, the toggles due at 100, 200 and 300 follow in three
            // passes without a wait, and the next one is due at 400.
            nextToggle += std::chrono::milliseconds(autoMs);
        }
    }
    unit.stop();
    if (raw.active())
        writeAll(1, "\n");
    return 0;
}
