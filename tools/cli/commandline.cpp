#include "commandline.h"

#include <QCommandLineParser>

#include <optional>

namespace veltracli {

namespace {

const char kUsage[] =
    "usage: veltra-cli [--trace] --host H [--port P] [--timeout MS] status [--json]\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] do N on|off|pulse MS\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] do2 N on|off|pulse MS\n"
    "       veltra-cli [--trace] --host H [--port P] [--timeout MS] watch [--interval MS]\n"
    "                  [--format csv|jsonl] [--changes] [--count N] [--events-port P]\n"
    "       veltra-cli [--host H] listen [--port P]\n"
    "  -h, --help    this text\n"
    "  --host H      the unit's address: a name, an IPv4 or an IPv6 address\n"
    "                (::1 or [::1])\n"
    "  --port P      the unit's Modbus/TCP port (default %1)\n"
    "  --timeout MS  time-out of connecting and of each answer (default %2)\n"
    "  --trace       every Modbus transaction on a line of standard error\n"
    "  status        the connection line and all 42 channels\n"
    "  do, do2       switch relay output N (1-8) or TR output N (1-2), then\n"
    "                print the group as the unit reports it; status 1 when\n"
    "                the unit reports the output otherwise than asked.\n"
    "                pulse MS (%3-%4) switches it on, then off after MS;\n"
    "                SIGHUP, SIGQUIT, SIGINT or SIGTERM switch it off at once\n"
    "                (status 3: cut short), SIGUSR1, SIGUSR2, SIGALRM are ignored\n"
    "  watch         read the unit every --interval MS (default 1000, at least\n"
    "                10) and write one row per reading: CSV with a header\n"
    "                (time, the 42 channels, error, description, kind, text)\n"
    "                or JSON lines (--format jsonl); a failed reading is an\n"
    "                error row and the watch goes on. --changes writes only\n"
    "                readings that differ from the one before; --count N ends\n"
    "                after N readings, SIGINT or SIGTERM otherwise;\n"
    "                --events-port P adds the event datagrams as rows (kind\n"
    "                event; under a flood a row of kind dropped counts those\n"
    "                left out)\n"
    "  listen        print each event datagram received on UDP port P\n"
    "                (default %5; 0 picks a free one) on a line of its own\n"
    "Exit status: 0 done, 1 an error or an output not taken, 2 bad usage, 3 a\n"
    "pulse cut short by a signal (switched off and read back)\n"
    "Text from the unit or the network is escaped: control characters as \\xNN,\n"
    "bidirectional controls as \\uNNNN, a backslash as \\x5C.\n";

std::optional<qint32> number32(const QString &text)
{
    bool ok = false;
    const qint32 value = text.toInt(&ok, 10);
    return ok ? std::optional<qint32>(value) : std::nullopt;
}

// The first option QCommandLineParser did not know, as it was written.
QString unknownOption(const QCommandLineParser &parser)
{
    const QString name = parser.unknownOptionNames().value(0);
    return name.size() == 1 ? QStringLiteral("-") + name : QStringLiteral("--") + name;
}

// A parser that stops at the first positional argument, so that what
// follows a command belongs to the command.
void prepare(QCommandLineParser &parser)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
}

// QCommandLineParser names a missing value "Missing value after '--x'.".
QString parseError(const QCommandLineParser &parser, const QString &prefix)
{
    if (!parser.unknownOptionNames().isEmpty())
        return prefix + QStringLiteral("unknown option %1").arg(unknownOption(parser));
    const QString text = parser.errorText();
    const qsizetype open = text.indexOf(QLatin1Char('\''));
    const qsizetype close = text.lastIndexOf(QLatin1Char('\''));
    if (text.startsWith(QLatin1String("Missing value")) && open >= 0 && close > open)
        return prefix + QStringLiteral("%1 needs a value").arg(text.mid(open + 1, close - open - 1));
    return prefix + text;
}

void parseWatch(const QStringList &arguments, CommandLine &line)
{
    QCommandLineParser parser;
    prepare(parser);
    const QCommandLineOption interval(QStringLiteral("interval"), QString(), QStringLiteral("MS"));
    const QCommandLineOption format(QStringLiteral("format"), QString(), QStringLiteral("FORMAT"));
    const QCommandLineOption changes(QStringLiteral("changes"));
    const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("N"));
    const QCommandLineOption eventsPort(QStringLiteral("events-port"), QString(), QStringLiteral("P"));
    parser.addOptions({interval, format, changes, count, eventsPort});
    if (!parser.parse(QStringList{QStringLiteral("watch")} + arguments)) {
        line.error = parseError(parser, QStringLiteral("watch: "));
        return;
    }
    if (!parser.positionalArguments().isEmpty()) {
        line.error = QStringLiteral("watch: unexpected %1").arg(parser.positionalArguments().first());
        return;
    }
    const auto bad = [&](const QCommandLineOption &option) {
        line.error = QStringLiteral("watch: bad --%1 %2 (--interval MS at least 10, --count N at least 1, "
                                    "--events-port 1-65535, --format csv|jsonl)")
                         .arg(option.names().first(), parser.value(option));
    };
    WatchOptions &options = line.watch;
    options.changesOnly = parser.isSet(changes);
    if (parser.isSet(interval)) {
        const auto n = number32(parser.value(interval));
        if (!n || *n < 10)
            return bad(interval);
        options.intervalMs = *n;
    }
    if (parser.isSet(count)) {
        const auto n = number32(parser.value(count));
        if (!n || *n < 1)
            return bad(count);
        options.count = *n;
    }
    if (parser.isSet(eventsPort)) {
        const auto n = number32(parser.value(eventsPort));
        if (!n || *n < 1 || *n > 65535)
            return bad(eventsPort);
        options.eventsPort = *n;
    }
    if (parser.isSet(format)) {
        const QString value = parser.value(format);
        if (value != QLatin1String("csv") && value != QLatin1String("jsonl"))
            return bad(format);
        options.format = value == QLatin1String("csv") ? RowFormat::Csv : RowFormat::JsonLines;
    }
}

void parseOutput(const QString &name, const QStringList &arguments, CommandLine &line)
{
    OutputCommand &output = line.output;
    output.tr = name == QLatin1String("do2");
    const int channels = output.tr ? 2 : 8;
    const QString usage = QStringLiteral("%1 N on|off|pulse MS, N from 1 to %2, MS from %3 to %4")
                              .arg(name)
                              .arg(channels)
                              .arg(kMinPulseMs)
                              .arg(kMaxPulseMs);
    const auto n = arguments.size() >= 2 ? number32(arguments[0]) : std::nullopt;
    if (!n || *n < 1 || *n > channels) {
        line.error = usage;
        return;
    }
    output.channel = *n;
    const QString &what = arguments[1];
    if (arguments.size() == 2 && (what == QLatin1String("on") || what == QLatin1String("off"))) {
        output.on = what == QLatin1String("on");
        return;
    }
    const auto ms = arguments.size() == 3 && what == QLatin1String("pulse") ? number32(arguments[2]) : std::nullopt;
    if (!ms || *ms < kMinPulseMs || *ms > kMaxPulseMs) {
        line.error = usage;
        return;
    }
    output.on = true;
    output.pulseMs = *ms;
}

void parseListen(const QStringList &arguments, CommandLine &line)
{
    QCommandLineParser parser;
    prepare(parser);
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("P"));
    parser.addOption(port);
    const QString usage = QStringLiteral("listen takes only --port P, P from 0 to 65535");
    if (!parser.parse(QStringList{QStringLiteral("listen")} + arguments) || !parser.positionalArguments().isEmpty()) {
        line.error = usage;
        return;
    }
    if (parser.isSet(port)) {
        const auto n = number32(parser.value(port));
        if (!n || *n < 0 || *n > 65535) {
            line.error = usage;
            return;
        }
        line.listenPort = quint16(*n);
    }
}

} // namespace

QByteArray usageText()
{
    return QString::fromLatin1(kUsage)
        .arg(VELTRALib::defaults::kUnitPort)
        .arg(VELTRALib::defaults::kTimeoutMs)
        .arg(kMinPulseMs)
        .arg(kMaxPulseMs)
        .arg(VELTRALib::defaults::kEventPort)
        .toLatin1();
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    QCommandLineParser parser;
    prepare(parser);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption trace(QStringLiteral("trace"));
    const QCommandLineOption host(QStringLiteral("host"), QString(), QStringLiteral("H"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("P"));
    const QCommandLineOption timeout(QStringLiteral("timeout"), QString(), QStringLiteral("MS"));
    parser.addOptions({help, trace, host, port, timeout});
    if (!parser.parse(arguments)) {
        line.error = parseError(parser, QString());
        return line;
    }
    if (parser.isSet(help)) {
        line.help = true;
        return line;
    }
    line.trace = parser.isSet(trace);
    // As typed: the component reads " 127.0.0.1 " and "[::1]" as addresses.
    line.host = parser.value(host);
    for (const auto &[option, value] : {std::pair{&port, &line.port}, std::pair{&timeout, &line.timeout}}) {
        if (!parser.isSet(*option))
            continue;
        const auto n = number32(parser.value(*option));
        if (!n) {
            line.error = QStringLiteral("--%1 needs a whole number").arg(option->names().first());
            return line;
        }
        *value = *n;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        line.error = QStringLiteral("no command");
        return line;
    }
    const QString name = positional.first();
    const QStringList rest = positional.mid(1);
    if (name == QLatin1String("listen")) {
        line.command = Command::Listen;
        parseListen(rest, line);
        return line;
    }
    if (name == QLatin1String("status")) {
        line.command = Command::Status;
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != QLatin1String("--json")))
            line.error = QStringLiteral("status takes only --json");
        line.json = !rest.isEmpty();
    } else if (name == QLatin1String("watch")) {
        line.command = Command::Watch;
        parseWatch(rest, line);
    } else if (name == QLatin1String("do") || name == QLatin1String("do2")) {
        line.command = Command::Output;
        parseOutput(name, rest, line);
    } else {
        line.error = QStringLiteral("unknown command %1").arg(name);
    }
    if (line.error.isEmpty() && !parser.isSet(host))
        line.error = QStringLiteral("--host is required");
    return line;
}

} // namespace veltracli
