#include "unitcommands.h"

#include "unitsimulator.h"

#include <QStringList>

namespace unitsim {

namespace {

// A whole decimal number in [low, high], or nothing.
bool readNumber(const QString &text, int low, int high, int *value)
{
    bool ok = false;
    const int n = text.toInt(&ok, 10);
    if (!ok || n < low || n > high)
        return false;
    *value = n;
    return true;
}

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
        di << QStringLiteral("DI%1=%2").arg(n, 2, 10, QLatin1Char('0')).arg(onOff(unit.input(n)));
        cnt << QStringLiteral("CNT%1=%2").arg(n, 2, 10, QLatin1Char('0')).arg(unit.counter(n));
    }
    for (int n = 1; n <= 8; ++n)
        dos << QStringLiteral("DO%1=%2").arg(n).arg(onOff(unit.relay(n)));
    for (int n = 1; n <= 2; ++n)
        trs << QStringLiteral("TR%1=%2").arg(n).arg(onOff(unit.tr(n)));
    lines << di.join(QLatin1Char(' ')) << cnt.join(QLatin1Char(' ')) << dos.join(QLatin1Char(' '))
          << trs.join(QLatin1Char(' '))
          << QStringLiteral("port=%1 connections=%2 requests=%3")
                 .arg(unit.port())
                 .arg(unit.connectionCount())
                 .arg(unit.requestCount());
    return lines.join(QLatin1Char('\n'));
}

CommandResult bad(const QString &why)
{
    return {QStringLiteral("error: %1 (try \"help\")").arg(why), false, false};
}

} // namespace

QString helpText()
{
    return QStringLiteral(
        "di N on|off            set contact input N (1-16)\n"
        "pulse N [COUNT]        pulse input N COUNT times (default 1)\n"
        "counter N VALUE        set counter N to a signed 32-bit VALUE\n"
        "do N on|off            set relay output N (1-8) from the panel side\n"
        "tr N on|off            set TR output N (1-2) from the panel side\n"
        "refuse do|tr N on|off  make output N keep its value on writes, or not\n"
        "event TEXT             send TEXT as an event datagram\n"
        "delay MS               answer every request MS milliseconds late (0: at once)\n"
        "silent on|off          accept and read requests but never answer, or answer again\n"
        "drop                   close every open connection\n"
        "identity on|off        answer function 43 with the identity, or with an exception\n"
        "status                 show the unit's state\n"
        "help                   this list\n"
        "quit                   end the simulator");
}

CommandResult runCommand(UnitSimulator &unit, const QString &line)
{
    const QString trimmed = line.trimmed();
    const QStringList words = trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return {};
    const QString command = words.first().toLower();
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
        value = 1;
        if (args < 1 || args > 2 || !readNumber(words[1], 1, 16, &n)
            || (args == 2 && !readNumber(words[2], 0, 1000000, &value)))
            return bad(QStringLiteral("usage: pulse N [COUNT]"));
        unit.pulseInput(n, value);
        return {};
    }
    if (command == QLatin1String("counter")) {
        bool ok = false;
        const qint64 wide = args == 2 ? words[2].toLongLong(&ok, 10) : 0;
        if (args != 2 || !readNumber(words[1], 1, 16, &n) || !ok || wide < INT32_MIN
            || wide > INT32_MAX)
            return bad(QStringLiteral("usage: counter N VALUE"));
        unit.setCounter(n, qint32(wide));
        return {};
    }
    if (command == QLatin1String("refuse")) {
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
    return bad(QStringLiteral("unknown command \"%1\"").arg(words.first()));
}

} // namespace unitsim
