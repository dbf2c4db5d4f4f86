#pragma once

#include "unitmap.h"

#include <QByteArray>
#include <QString>

// The fault catalogue's state and how it shapes an answer into the bytes
// sent: the MBAP header as the faults write it, the PDU cut or emptied, the
// frame sent twice or a byte at a time. Pure: the server does the sending.
namespace unitsim {

// What changes the answers; a default Faults is none.
struct Faults {
    AnswerRules rules; // the faults that change what the map answers
    bool wrongUnit = false;
    bool badProtocol = false;
    bool staleTransaction = false;
    bool twice = false;
    bool cutShort = false;
    bool noExceptionCode = false;
    int splitMs = 0;
    int closeAfter = 0;
    int lengthDelta = 0;
    int headerOnly = -1; // the MBAP length of a header sent alone; -1 off
    int delayMs = 0;
    bool silent = false;
};

constexpr int kWrongUnit = 7;
constexpr int kWrongProtocol = 7;

// The answer's MBAP header in front of its PDU, as the faults shape it.
// request is the whole request ADU; previousId the connection's previous
// transaction id (the request's own less one for the first).
QByteArray frameOf(const uint8_t *request, QByteArray pdu, const Faults &faults, int previousId);

// What goes on the wire for one frame: the bytes (twice when so asked) and
// the pause between single bytes, 0 for all at once.
struct Delivery {
    QByteArray bytes;
    int byteGapMs = 0;
};
Delivery deliveryOf(const QByteArray &frame, const Faults &faults);

// The faults in force as console commands, "none" for none.
QString faultText(const Faults &faults, bool rebooting);

} // namespace unitsim
