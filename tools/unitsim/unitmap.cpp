/*
 * Answers one Modbus request PDU from arrays that hold the unit's inputs, counters and coils. A
 * configured exception comes first; otherwise the request is checked and then answered from, or
 * written to, the arrays. Each answer carries the PDU for the wire and a text of the same values
 * for the log, made together so that the two agree. Nothing here locks, so a caller with several
 * threads must let one call finish before the next.
 */
#include "unitmap.h"

#include <QStringList>

namespace unitsim {

// The high bit marks an exception: function 0x01 is answered as 0x81 and the code. The log text
// stays empty.
Answer exceptionAnswer(uint8_t function, int code)
{
    Answer answer;
    answer.pdu.append(char(function | 0x80)).append(char(code));
    return answer;
}

QString bitText(const uint8_t *table, int address, int count)
{
    QString text(count, QLatin1Char('0'));
    for (int i = 0; i < count; ++i)
        if (table[address + i])
            text[i] = QLatin1Char('1');
    return text;
}

namespace {

// Appends the byte count, then the bits with the lowest address in bit 0. Ten bits make (10 + 7) /
// 8 = 2 bytes, the last with its upper six bits 0.
void packBits(QByteArray &pdu, const uint8_t *table, int address, int count)
{
    pdu.append(char((count + 7) / 8));
    for (int i = 0; i < count; i += 8) {
        uint8_t byte = 0;
        for (int b = 0; b < 8 && i + b < count; ++b)
            byte |= uint8_t(table[address + i + b] ? 1 : 0) << b;
        pdu.append(char(byte));
    }
}

} // namespace

// Each counter fills two registers, high word first: a counter of 65537 reads as 1 and 1. Going
// through the unsigned type keeps a negative counter's bit pattern, so -1 reads as 65535 and
// 65535.
uint16_t UnitMap::inputRegister(int index) const
{
    const quint32 bits = quint32(counters[size_t(index / 2)]);
    return uint16_t(index % 2 == 0 ? bits >> 16 : bits & 0xffff);
}

void UnitMap::powerCycle()
{
    counters.fill(0);
    coils.fill(0);
}

// Writes the coils the request asks for, except those that refuse.
void UnitMap::writeCoil(int address, bool on, const AnswerRules &rules)
{
    // A refused write is dropped without an error; the request is still answered as if it had
    // worked, and only a later read shows the old value.
    if (!rules.refuses[size_t(address)])
        coils[size_t(address)] = on ? 1 : 0;
}

Answer UnitMap::answer(const uint8_t *pdu, int pduLength, const AnswerRules &rules)
{
    const uint8_t function = pdu[0];
    // Comes before any check, so even a malformed request gets the configured exception, and a
    // write so answered changes nothing.
    if (rules.exceptions[function] >= 0)
        return exceptionAnswer(function, rules.exceptions[function]);
    // A PDU too short for both fields leaves them 0, and the cases below turn it away by its
    // length. For a single write, count is the value to write.
    const int address = pduLength >= 5 ? word(pdu + 1) : 0;
    const int count = pduLength >= 5 ? word(pdu + 3) : 0;
    Answer answer;
    answer.pdu.append(char(function));
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        if (pduLength < 5 || count < 1 || count > kMaxReadBits)
            return exceptionAnswer(function, IllegalDataValue);
        const bool outputs = function == ReadCoils;
        // The sum is an int, so a 16-bit address near the top cannot wrap round: address 8 with
        // count 3 gives 11, past the 10 coils.
        if (address + count > (outputs ? kCoils : kInputs))
            return exceptionAnswer(function, IllegalDataAddress);
        const uint8_t *table = outputs ? coils.data() : inputs.data();
        packBits(answer.pdu, table, address, count);
        answer.values = bitText(table, address, count);
        return answer;
    }
    case ReadHoldingRegisters:
    case ReadInputRegisters: {
        if (pduLength < 5 || count < 1 || count > kMaxReadRegisters)
            return exceptionAnswer(function, IllegalDataValue);
        // The unit has input registers only.
        if (function == ReadHoldingRegisters || address + count > kRegisters)
            return exceptionAnswer(function, IllegalDataAddress);
        // The range check leaves at most 32 registers, so the 64 bytes fit the one-byte count.
        answer.pdu.append(char(2 * count));
        QStringList words;
        for (int i = 0; i < count; ++i) {
            const uint16_t value = inputRegister(address + i);
            answer.pdu.append(char(value >> 8)).append(char(value & 0xff));
            words << QString::number(value);
        }
        answer.values = words.join(QLatin1Char(' '));
        return answer;
    }
    case WriteSingleCoil: {
        if (pduLength < 5)
            return exceptionAnswer(function, IllegalDataValue);
        if (address >= kCoils)
            return exceptionAnswer(function, IllegalDataAddress);
        if (count != 0xFF00 && count != 0)
            return exceptionAnswer(function, IllegalDataValue);
        writeCoil(address, count == 0xFF00, rules);
        // The reply to a single write repeats the request's five bytes, while the log text tells
        // what the coil really holds, which differs when it refuses.
        answer.pdu = QByteArray(reinterpret_cast<const char *>(pdu), 5);
        answer.values = QStringLiteral("ok, holds %1").arg(coils[size_t(address)]);
        return answer;
    }
    // There are no registers to write, so a well-formed request fails on its address and a short
    // one on its value.
    case WriteSingleRegister:
        if (pduLength < 5)
            return exceptionAnswer(function, IllegalDataValue);
        return exceptionAnswer(function, IllegalDataAddress);
    case WriteMultipleCoils: {
        // The length test must stay first, as it guards the read of pdu[5]. Ten coils need a byte
        // count of 2 and so a PDU of at least 8 bytes; extra bytes behind them are ignored.
        if (pduLength < 6 || count < 1 || count > kMaxWriteBits || pdu[5] != (count + 7) / 8
            || pduLength < 6 + pdu[5])
            return exceptionAnswer(function, IllegalDataValue);
        if (address + count > kCoils)
            return exceptionAnswer(function, IllegalDataAddress);
        // Coil i comes from bit i % 8 of data byte i / 8: the tenth, i = 9, is bit 1 of pdu[7].
        for (int i = 0; i < count; ++i)
            writeCoil(address + i, (pdu[6 + i / 8] >> (i % 8)) & 1, rules);
        answer.pdu = QByteArray(reinterpret_cast<const char *>(pdu), 5);
        answer.values = QStringLiteral("ok, holds %1").arg(bitText(coils.data(), address, count));
        return answer;
    }
    case WriteMultipleRegisters:
        if (pduLength < 6 || count < 1 || count > kMaxWriteRegisters || pdu[5] != 2 * count
            || pduLength < 6 + pdu[5])
            return exceptionAnswer(function, IllegalDataValue);
        return exceptionAnswer(function, IllegalDataAddress);
    case ReadDeviceId:
        return identity(pdu, pduLength, rules);
    default:
        return exceptionAnswer(function, IllegalFunction);
    }
}

Answer UnitMap::identity(const uint8_t *pdu, int pduLength, const AnswerRules &rules) const
{
    if (!rules.identity)
        return exceptionAnswer(ReadDeviceId, IllegalFunction);
    if (pduLength < 4)
        return exceptionAnswer(ReadDeviceId, IllegalDataValue);
    if (pdu[1] != kMeiDeviceId)
        return exceptionAnswer(ReadDeviceId, IllegalFunction);
    const uint8_t code = pdu[2];
    const uint8_t first = pdu[3];
    // Code 4 asks for a single object, which must exist; for the other codes an unknown first
    // object is no error.
    if (code < 1 || code > 4 || (code == 4 && first > 2))
        return exceptionAnswer(ReadDeviceId, IllegalDataAddress);
    const std::array<QByteArray, 3> objects = {vendor.toUtf8(), product.toUtf8(), revision.toUtf8()};
    Answer answer;
    // The length is given because the string contains zero bytes, at which it would otherwise end.
    // Byte 2 then takes the code asked for, and byte 6 counts the objects as they are appended.
    answer.pdu = QByteArray("\x2B\x0E\x00\x01\x00\x00\x00", 7);
    answer.pdu[2] = char(code);
    // Code 1 with first object 1 returns objects 1 and 2; with first object 7 it starts again at 0
    // and returns all three.
    const int from = code == 4 ? first : (first <= 2 ? first : 0);
    const int to = code == 4 ? first : 2;
    QStringList values;
    for (int id = from; id <= to; ++id) {
        // Cut by bytes, not characters, so that three full objects take 7 + 3 * 66 = 205 bytes and
        // fit one PDU.
        const QByteArray value = objects[size_t(id)].left(64);
        answer.pdu.append(char(id)).append(char(value.size())).append(value);
        answer.pdu[6] = char(answer.pdu[6] + 1);
        values << QString::fromUtf8(value);
    }
    answer.values = QLatin1Char('"') + values.join(QLatin1Char(' ')) + QLatin1Char('"');
    return answer;
}

} // namespace unitsim
