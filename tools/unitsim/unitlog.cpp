/*
 * Turns a raw request, the frame sent for it and a peer's address into the words of a log line.
 * The request is read straight from its ADU; the answer is read back by comparing the finished
 * frame with the request and with the answer as built. Only the repeat and the gap between bytes
 * are taken from the faults, as the frame itself cannot show them. The functions keep no state, so
 * several connection threads can call them at once.
 */
#include "unitlog.h"

#include "modbuscodes.h"

#include <QStringList>

#include <netdb.h>

namespace unitsim {

QString requestText(const uint8_t *request, int length)
{
    const int function = request[7];
    // The MBAP length also counts the unit id, so the PDU is one byte shorter: length 6 is a PDU
    // of 5.
    const int pduLength = length - 1;
    QString text = QStringLiteral("FC%1").arg(function, 2, 10, QLatin1Char('0'));
    const QString shortText = QStringLiteral(" (short: %1 bytes)").arg(pduLength);
    switch (function) {
    case ReadDeviceId:
        if (pduLength < 4)
            return text + shortText;
        // Counts what is left of the three objects: start 1 gives 2, start 3 or more gives 0.
        return text + QStringLiteral(" start=%1 count=%2").arg(request[10]).arg(3 - qMin(3, int(request[10])));
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case WriteSingleCoil:
    case WriteSingleRegister:
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        break;
    default:
        return text;
    }
    if (pduLength < 5)
        return text + shortText;
    const int address = word(request + 8);
    if (function == WriteSingleCoil) {
        // On and off as the trace shows them; anything else as it came.
        const int value = word(request + 10);
        return text + QStringLiteral(" start=%1 count=1 value=%2").arg(address).arg(value == 0xFF00 ? 1 : value);
    }
    if (function == WriteSingleRegister)
        return text + QStringLiteral(" start=%1 count=1 value=%2").arg(address).arg(word(request + 10));
    return text + QStringLiteral(" start=%1 count=%2").arg(address).arg(word(request + 10));
}

// The frame must hold at least the whole MBAP header, whose fields are read before any size is
// tested.
QString sentText(const uint8_t *request, const Answer &answer, const QByteArray &frame, const Faults &f)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame.constData());
    const qsizetype pduSize = frame.size() - kHeaderLength;
    QStringList notes;
    if (word(bytes) != word(request))
        notes << QStringLiteral("transaction id %1 for %2").arg(word(bytes)).arg(word(request));
    if (word(bytes + 2) != 0)
        notes << QStringLiteral("protocol id %1").arg(word(bytes + 2));
    // A good length field is the PDU plus the unit id: 6 for a PDU of 5 bytes.
    if (word(bytes + 4) != pduSize + 1)
        notes << QStringLiteral("MBAP length %1 for %2 bytes").arg(word(bytes + 4)).arg(pduSize + 1);
    if (bytes[6] != request[6])
        notes << QStringLiteral("unit id %1").arg(bytes[6]);
    QString text;
    // Tested first, since a frame cut down to its header has no function byte to look at.
    if (pduSize < 1) {
        text = QStringLiteral("no function");
    } else if (bytes[7] & 0x80) {
        text = pduSize >= 2 ? QStringLiteral("exception %1").arg(bytes[8]) : QStringLiteral("exception without code");
    } else {
        text = answer.values;
        if (pduSize < answer.pdu.size())
            notes << QStringLiteral("cut short: %1 of %2 bytes").arg(pduSize).arg(answer.pdu.size());
    }
    if (f.twice)
        notes << QStringLiteral("sent twice");
    if (f.splitMs > 0)
        notes << QStringLiteral("a byte every %1 ms").arg(f.splitMs);
    return notes.isEmpty() ? text : text + QStringLiteral(" [%1]").arg(notes.join(QStringLiteral(", ")));
}

QString peerText(const sockaddr_storage &peer, socklen_t length)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // Numeric forms only, so that logging a connection never waits for a name lookup.
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&peer), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV)
        != 0)
        return QStringLiteral("?");
    const QString h = QString::fromLatin1(host);
    return (h.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2"))
        .arg(h, QString::fromLatin1(service));
}

} // namespace unitsim
