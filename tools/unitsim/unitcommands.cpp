/*
 * Turns one console line into calls on a UnitSimulator and returns the text to print, whether it
 * worked and whether to quit. The same path serves typed lines and the fault options of the
 * command line, so both take the same syntax and ranges. A table of faults and limits feeds the
 * help text here and the options and usage text in main.cpp, while the matching of names is done
 * apart from it, by branches and two smaller tables. Arguments are checked in full before a setter
 * is called, so a rejected command leaves the unit unchanged. Nothing but constant tables is kept
 * between calls.
 */
#include "unitcommands.h"

#include "unitsimulator.h"

#include <QStringList>

namespace unitsim {

namespace {

// A whole decimal number in [low, high], or nothing.
bool readNumber(const QString &text, int low, int high, int *value)
{
    // toInt() refuses an empty text, trailing letters as in 12x, and numbers too big for an int.
    // On failure *value is left alone, which callers use: what they put there before stays as the
    // default.
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    if (!ok || n < low || n > high)
        return false;
    *value = n;
    return true;
}

// Compares in lower case only, so callers pass the word through toLower() first. *on is written
// only on success.
bool readSwitch(const QString &text, bool *on)
{
    if (text == QLatin1String("on") || text == QLatin1String("1")) {
        *on = true;
        return true;
    }
    if (text == QLatin1String("off") || text == QLatin1String("0")) {
        *on = false;
        return true;
    }
    return false;
}

QString onOff(bool on) { return on ? QStringLiteral("ON") : QStringLiteral("OFF"); }

QString stateText(const UnitSimulator &unit)
{
    QStringList lines;
    QStringList di, cnt, dos, trs;
    for (int n = 1; n <= 16; ++n) {
        // The number is padded to two digits, DI01 to DI16, so that names have one width; the
        // outputs have a single digit and need none.
        di << QStringLiteral("DI%1=%2").arg(n, 2, 10, QLatin1Char('0')).arg(onOff(unit.input(n)));
        cnt << QStringLiteral("CNT%1=%2").arg(n, 2, 10, QLatin1Char('0')).arg(unit.counter(n));
    }
    for (int n = 1; n <= 8; ++n)
        dos << QStringLiteral("DO%1=%2").arg(n).arg(onOff(unit.relay(n)));
    for (int n = 1; n <= 2; ++n)
        trs << QStringLiteral("TR%1=%2").arg(n).arg(onOff(unit.tr(n)));
    lines << di.join(QLatin1Char(' ')) << cnt.join(QLatin1Char(' ')) << dos.join(QLatin1Char(' '))
          << trs.join(QLatin1Char(' '))
          << QStringLiteral("faults: %1").arg(unit.faultText())
          << QStringLiteral("port=%1 connections=%2 requests=%3 maxclients=%4 idle=%5ms")
                 .arg(unit.port())
                 .arg(unit.connectionCount())
                 .arg(unit.requestCount())
                 .arg(unit.maxClients())
                 .arg(unit.idleTimeout());
    return lines.join(QLatin1Char('\n'));
}

// Marks the command as failed but never as quitting, so a typing error on the console can't end
// the simulator.
CommandResult bad(const QString &why)
{
    return {QStringLiteral("error: %1 (try \"help\")").arg(why), false, false};
}

} // namespace

// Built on the first call and shared from then on; main() compares iterators from separate calls,
// which needs the same vector each time. A name here must also be known to runCommand(), or its
// option is offered and then refused as an unknown command. Empty arguments make an option without
// a value, and blanks in them become commas in the usage text.
const std::vector<CatalogueEntry> &catalogue()
{
    static const std::vector<CatalogueEntry> entries = {
        {QStringLiteral("except"), QStringLiteral("FC CODE|off"),
         QStringLiteral("answer function FC (0-255) with exception CODE (0-255),\n"
                        "or no more")},
        {QStringLiteral("wrongunit"), QStringLiteral("on|off"),
         QStringLiteral("answer with unit id 7 (8 when 7 is asked)")},
        {QStringLiteral("badproto"), QStringLiteral("on|off"), QStringLiteral("answer with protocol id 7")},
        {QStringLiteral("staletid"), QStringLiteral("on|off"),
         QStringLiteral("answer with the transaction id of the connection's\n"
                        "previous request")},
        {QStringLiteral("twice"), QStringLiteral("on|off"), QStringLiteral("send every answer twice")},
        {QStringLiteral("split"), QStringLiteral("MS"),
         QStringLiteral("send each answer a byte at a time, MS (0-60000) apart;\n"
                        "0: at once")},
        {QStringLiteral("closeafter"), QStringLiteral("N"),
         QStringLiteral("close each connection after N requests; 0: never")},
        {QStringLiteral("cutshort"), QStringLiteral("on|off"),
         QStringLiteral("send each answer without its last byte, the MBAP length\n"
                        "saying so")},
        {QStringLiteral("nocode"), QStringLiteral("on|off"),
         QStringLiteral("send exception answers without their code")},
        {QStringLiteral("badlength"), QStringLiteral("N"),
         QStringLiteral("MBAP length N (-255-255) bytes more than sent; 0: the truth")},
        {QStringLiteral("headeronly"), QStringLiteral("LENGTH|off"),
         QStringLiteral("send each answer as its MBAP header alone, the length\n"
                        "field LENGTH (0-65535), or no more")},
        {QStringLiteral("reboot"), QStringLiteral("S"),
         QStringLiteral("drop every connection, refuse new ones for S (0-3600) seconds,\n"
                        "then come back as a fresh unit: counters 0, outputs off")},
        {QStringLiteral("maxclients"), QStringLiteral("N"),
         QStringLiteral("serve at most N (0-4096) connections at once, close further\n"
                        "ones at once (default 64)")},
        {QStringLiteral("idle"), QStringLiteral("S"),
         QStringLiteral("close a connection that brings no request for S (1-86400)\n"
                        "seconds (default 60)")},
        {QStringLiteral("clear"), QString(),
         QStringLiteral("every fault off: the above, delay, silent, identity, refuse;\n"
                        "the limits stay")},
    };
    return entries;
}

// Pads left to column - 1 and adds one blank, so help starts at column: with 23, "except FC
// CODE|off" (18 characters) is filled to 22 and the blank makes 23. A longer left isn't cut but
// pushes its first help line to the right. Further help lines are indented by column.
QString helpColumns(const QString &left, const QString &help, int column)
{
    const QString indent(column, QLatin1Char(' '));
    QString text = QStringLiteral("%1 ").arg(left, -(column - 1));
    return text + QString(help).replace(QLatin1Char('\n'), QLatin1Char('\n') + indent);
}

QString helpText()
{
    QStringList lines = {
        QStringLiteral("di N on|off            set contact input N (1-16)"),
        QStringLiteral("pulse N [COUNT]        pulse input N COUNT times (default 1, at most %1)")
            .arg(UnitSimulator::kMaxPulses),
        QStringLiteral("counter N VALUE        set counter N to a signed 32-bit VALUE"),
        QStringLiteral("do N on|off            set relay output N (1-8) from the panel side"),
        QStringLiteral("tr N on|off            set TR output N (1-2) from the panel side"),
        QStringLiteral("refuse do|tr N on|off  make output N keep its value on writes, or not"),
        QStringLiteral("event TEXT             send TEXT as an event datagram"),
        QStringLiteral("delay MS               answer every request MS milliseconds late (0: at once)"),
        QStringLiteral("silent on|off          accept and read requests but never answer, or answer again"),
        QStringLiteral("drop                   close every open connection"),
        QStringLiteral("identity on|off        answer function 43 with the identity, or with an exception"),
    };
    // Column 23 is also where the handwritten lines around this loop start their help text; change
    // both together.
    for (const CatalogueEntry &entry : catalogue())
        lines << helpColumns(entry.name + QLatin1Char(' ') + entry.arguments, entry.help, 23);
    lines << QStringLiteral("status                 show the unit's state, its faults and limits")
          << QStringLiteral("help                   this list")
          << QStringLiteral("quit                   end the simulator")
          << QStringLiteral("Each fault and limit is also an option: --except 2,6 --split 50 ...")
          << QStringLiteral("Lines longer than %1 bytes are skipped.").arg(kMaxLineBytes);
    return lines.join(QLatin1Char('\n'));
}

CommandResult runCommand(UnitSimulator &unit, const QString &line)
{
    const QString trimmed = line.trimmed();
    const QStringList words = trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // A blank line succeeds with no output, so the console just shows its prompt again.
    if (words.isEmpty())
        return {};
    const QString command = words.first().toLower();
    // Each branch has to check args before it reads words[1] and beyond; the conditions below rely
    // on || stopping at the first failure.
    const int args = int(words.size()) - 1;
    int n = 0;
    int value = 0;
    bool on = false;

    if (command == QLatin1String("help"))
        return {helpText(), true, false};
    if (command == QLatin1String("quit") || command == QLatin1String("exit"))
        return {QString(), true, true};
    if (command == QLatin1String("status"))
        return {stateText(unit), true, false};
    if (command == QLatin1String("drop")) {
        unit.dropConnections();
        return {};
    }
    if (command == QLatin1String("event")) {
        // Taken from the trimmed line, not from words, so that case and runs of blanks inside the
        // text survive: "event Pump  1" sends "Pump  1" with both blanks.
        const QString text = trimmed.mid(words.first().size()).trimmed();
        if (text.isEmpty())
            return bad(QStringLiteral("event needs a text"));
        unit.sendEvent(text);
        return {};
    }
    if (command == QLatin1String("di") || command == QLatin1String("do")
        || command == QLatin1String("tr")) {
        const int count = command == QLatin1String("di") ? 16 : command == QLatin1String("do") ? 8 : 2;
        if (args != 2 || !readNumber(words[1], 1, count, &n) || !readSwitch(words[2].toLower(), &on))
            return bad(QStringLiteral("usage: %1 N on|off, N from 1 to %2").arg(command).arg(count));
        if (command == QLatin1String("di"))
            unit.setInput(n, on);
        else if (command == QLatin1String("do"))
            unit.setRelay(n, on);
        else
            unit.setTr(n, on);
        return {};
    }
    if (command == QLatin1String("pulse")) {
        // The default count, kept when only the input is given: "pulse 3" gives one pulse, "pulse
        // 3 5" five. A count of 0 is accepted.
        value = 1;
        if (args < 1 || args > 2 || !readNumber(words[1], 1, 16, &n)
            || (args == 2 && !readNumber(words[2], 0, UnitSimulator::kMaxPulses, &value)))
            return bad(QStringLiteral("usage: pulse N [COUNT], COUNT from 0 to %1").arg(UnitSimulator::kMaxPulses));
        unit.pulseInput(n, value);
        return {};
    }
    if (command == QLatin1String("counter")) {
        bool ok = false;
        // Read as 64 bits so the 32-bit limits can be compared before the cast: 2147483647 passes,
        // 2147483648 is refused. words[2] is touched only when both arguments are there.
        const qint64 wide = args == 2 ? words[2].toLongLong(&ok, 10) : 0;
        if (args != 2 || !readNumber(words[1], 1, 16, &n) || !ok || wide < INT32_MIN
            || wide > INT32_MAX)
            return bad(QStringLiteral("usage: counter N VALUE"));
        unit.setCounter(n, qint32(wide));
        return {};
    }
    if (command == QLatin1String("refuse")) {
        // With any other number of arguments group is empty and count 0, which ends the next
        // condition before it reads words[2]. Past that check count tells the groups apart, 8 for
        // do and 2 for tr.
        const QString group = args == 3 ? words[1].toLower() : QString();
        const int count = group == QLatin1String("do") ? 8 : group == QLatin1String("tr") ? 2 : 0;
        if (count == 0 || !readNumber(words[2], 1, count, &n) || !readSwitch(words[3].toLower(), &on))
            return bad(QStringLiteral("usage: refuse do|tr N on|off"));
        if (count == 8)
            unit.setRelayRefuses(n, on);
        else
            unit.setTrRefuses(n, on);
        return {};
    }
    if (command == QLatin1String("delay")) {
        if (args != 1 || !readNumber(words[1], 0, 3600000, &value))
            return bad(QStringLiteral("usage: delay MS"));
        unit.setAnswerDelay(value);
        return {};
    }
    if (command == QLatin1String("silent") || command == QLatin1String("identity")) {
        if (args != 1 || !readSwitch(words[1].toLower(), &on))
            return bad(QStringLiteral("usage: %1 on|off").arg(command));
        if (command == QLatin1String("silent"))
            unit.setSilent(on);
        else
            unit.setIdentityEnabled(on);
        return {};
    }
    if (command == QLatin1String("except")) {
        // Stays -1 when the word is off, so the setter gets -1 for "no more": "except 2 6" passes
        // 2 and 6, "except 2 off" passes 2 and -1. Code 0 is a real code, not off.
        int code = -1;
        if (args != 2 || !readNumber(words[1], 0, 255, &n)
            || (words[2].toLower() != QLatin1String("off") && !readNumber(words[2], 0, 255, &code)))
            return bad(QStringLiteral("usage: except FC CODE|off, FC and CODE from 0 to 255"));
        unit.setException(n, code);
        return {};
    }
    if (command == QLatin1String("headeronly")) {
        // -1 is the off value of Faults::headerOnly; 0 can't serve, being a length that may be
        // asked for.
        int length = -1;
        if (args != 1 || (words[1].toLower() != QLatin1String("off") && !readNumber(words[1], 0, 65535, &length)))
            return bad(QStringLiteral("usage: headeronly LENGTH|off, LENGTH from 0 to 65535"));
        unit.setHeaderOnly(length);
        return {};
    }
    using Switch = void (UnitSimulator::*)(bool);
    // An on/off fault needs a row here for the console and an entry in catalogue() for help and
    // options.
    static const std::pair<const char *, Switch> switches[] = {
        {"wrongunit", &UnitSimulator::setWrongUnit}, {"badproto", &UnitSimulator::setBadProtocol},
        {"staletid", &UnitSimulator::setStaleTransaction}, {"twice", &UnitSimulator::setTwice},
        {"cutshort", &UnitSimulator::setCutShort}, {"nocode", &UnitSimulator::setNoExceptionCode},
    };
    for (const auto &[name, set] : switches)
        if (command == QLatin1String(name)) {
            if (args != 1 || !readSwitch(words[1].toLower(), &on))
                return bad(QStringLiteral("usage: %1 on|off").arg(command));
            (unit.*set)(on);
            return {};
        }
    struct Number {
        const char *name;
        // low and high apply to the number as typed, before it is multiplied by scale.
        int low, high, scale;
        void (UnitSimulator::*set)(int);
    };
    // The rows with scale 1000 are typed in seconds and passed on in milliseconds: "reboot 5"
    // calls reboot(5000). The largest product, 86400 * 1000 = 86400000, fits an int; a limit above
    // 2147483 seconds would not.
    static const Number numbers[] = {
        {"split", 0, 60000, 1, &UnitSimulator::setSplit},
        {"closeafter", 0, 1000000, 1, &UnitSimulator::setCloseAfter},
        {"badlength", -255, 255, 1, &UnitSimulator::setLengthError},
        {"reboot", 0, 3600, 1000, &UnitSimulator::reboot},
        {"maxclients", 0, 4096, 1, &UnitSimulator::setMaxClients},
        {"idle", 1, 86400, 1000, &UnitSimulator::setIdleTimeout},
    };
    for (const Number &number : numbers)
        if (command == QLatin1String(number.name)) {
            if (args != 1 || !readNumber(words[1], number.low, number.high, &value))
                return bad(
                    QStringLiteral("usage: %1 N, N from %2 to %3").arg(command).arg(number.low).arg(number.high));
            (unit.*number.set)(value * number.scale);
            return {};
        }
    if (command == QLatin1String("clear")) {
        if (args != 0)
            return bad(QStringLiteral("usage: clear"));
        unit.clearFaults();
        return {};
    }
    // Quotes the word as typed, not in its lower-case form.
    return bad(QStringLiteral("unknown command \"%1\"").arg(words.first()));
}

} // namespace unitsim
