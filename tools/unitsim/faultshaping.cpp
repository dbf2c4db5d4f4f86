/*
 * Builds a reply frame from a request and a pdu, bending it as the set faults ask, and lists those
 * faults as text. frameOf() shapes the bytes, and deliveryOf() then settles repetition and the
 * split time.
 */
#include "faultshaping.h"

#include <QStringList>

namespace unitsim {

QByteArray frameOf(const uint8_t *request, QByteArray pdu, const Faults &f, int previousId)
{
    // An exception reply is two bytes with the high bit set in the first. Once its code is gone
    // the one byte left is too short for cutShort to cut.
    if (f.noExceptionCode && pdu.size() == 2 && (uint8_t(pdu[0]) & 0x80))
        pdu.chop(1);
    if (f.cutShort && pdu.size() > 1)
        pdu.chop(1);
    const int id = f.staleTransaction ? previousId & 0xffff : word(request);
    const int protocol = f.badProtocol ? kWrongProtocol : 0;
    // Counts the unit id and the pdu as already cut: 5 bytes with a lengthDelta of 3 give 9. The
    // field has 16 bits, hence the bounds.
    int length = qBound(0, int(pdu.size()) + 1 + f.lengthDelta, 0xffff);
    // A request that already carries kWrongUnit gets the next number, so the reply still differs.
    const int unit = f.wrongUnit ? (request[6] == kWrongUnit ? kWrongUnit + 1 : kWrongUnit) : request[6];
    if (f.headerOnly >= 0) {
        length = f.headerOnly;
        pdu.clear();
    }
    QByteArray frame;
    frame.reserve(kHeaderLength + pdu.size());
    // High byte first: 0x0102 goes out as 01 02.
    for (int field : {id, protocol, length})
        frame.append(char(field >> 8)).append(char(field & 0xff));
    // A header alone whose length counts nothing ends before the unit id.
    if (f.headerOnly != 0)
        frame.append(char(unit));
    return frame.append(pdu);
}

Delivery deliveryOf(const QByteArray &frame, const Faults &f)
{
    return {f.twice ? frame + frame : frame, qMax(0, f.splitMs)};
}

QString faultText(const Faults &faults, bool rebooting)
{
    QStringList parts;
    for (int fc = 0; fc < 256; ++fc)
        if (faults.rules.exceptions[size_t(fc)] >= 0)
            parts << QStringLiteral("except %1 %2").arg(fc).arg(faults.rules.exceptions[size_t(fc)]);
    auto flag = [&](bool on, const char *name) {
        if (on)
            parts << QLatin1String(name) + QLatin1String(" on");
    };
    auto number = [&](int value, const char *name) {
        if (value != 0)
            parts << QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(value);
    };
    flag(faults.wrongUnit, "wrongunit");
    flag(faults.badProtocol, "badproto");
    flag(faults.staleTransaction, "staletid");
    flag(faults.twice, "twice");
    number(faults.splitMs, "split");
    number(faults.closeAfter, "closeafter");
    flag(faults.cutShort, "cutshort");
    flag(faults.noExceptionCode, "nocode");
    number(faults.lengthDelta, "badlength");
    // Zero is a real setting here and a negative value means off, so number() would not do.
    if (faults.headerOnly >= 0)
        parts << QStringLiteral("headeronly %1").arg(faults.headerOnly);
    number(faults.delayMs, "delay");
    flag(faults.silent, "silent");
    if (!faults.rules.identity)
        parts << QStringLiteral("identity off");
    // Coils count relays first, then tr from 1 again: index kRelays reads as refuse tr 1 on.
    for (int i = 0; i < kCoils; ++i)
        if (faults.rules.refuses[size_t(i)])
            parts << (i < kRelays ? QStringLiteral("refuse do %1 on").arg(i + 1)
                                  : QStringLiteral("refuse tr %1 on").arg(i - kRelays + 1));
    if (rebooting)
        parts << QStringLiteral("rebooting");
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

} // namespace unitsim
