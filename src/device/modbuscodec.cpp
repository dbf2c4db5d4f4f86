#include "modbuscodec.h"

#include <cstring>

namespace VELTRALib::modbus {

namespace {

Request framed(const std::array<uint8_t, 5> &pdu, size_t pduLength, uint16_t id)
{
    Request request;
    request.bytes = {uint8_t(id >> 8), uint8_t(id & 0xff), 0, 0, 0, uint8_t(pduLength + 1), kUnitId};
    std::memcpy(request.bytes.data() + kHeaderLength, pdu.data(), pduLength);
    request.size = kHeaderLength + pduLength;
    return request;
}

Step need(size_t have, size_t upTo, int length)
{
    Step step;
    step.need = upTo - have;
    step.length = length;
    return step;
}

Step malformed(const QString &detail, int length = 0)
{
    Step step;
    step.kind = Step::Kind::Malformed;
    step.detail = detail;
    step.length = length;
    return step;
}

Step wrongLength(int length, int expected)
{
    return malformed(QStringLiteral("長さ %1、期待は %2").arg(length).arg(expected), length);
}

Step whole(Step::Kind kind, int length)
{
    Step step;
    step.kind = kind;
    step.length = length;
    return step;
}

// How many data bytes a read answers: the byte count's value.
int dataBytesOf(const Request &request)
{
    const int count = word(request.pdu() + 3);
    return request.function() == kReadInputRegisters ? 2 * count : (count + 7) / 8;
}

// The MBAP length of a good answer to the request; 0 when only the answer
// itself tells (function 43).
int answerLengthOf(const Request &request)
{
    switch (request.function()) {
    case kWriteSingleCoil:
        return 6;
    case kReadDeviceId:
        return 0;
    default:
        return 3 + dataBytesOf(request);
    }
}

// The objects of a function-43 answer one by one, so that an MBAP length
// that disagrees with them is found without waiting for bytes that never
// come.
Step decodeIdentity(const uint8_t *frame, size_t have, int length)
{
    // After the function: MEI type, code, conformity, more, next, count.
    size_t at = kHeaderLength + 1;
    const size_t end = kPrefixLength + size_t(length);
    Step step;
    auto take = [&](size_t bytes) {
        if (at + bytes > end) {
            step = wrongLength(length, int(at + bytes - kPrefixLength));
            return false;
        }
        if (have < at + bytes) {
            step = need(have, at + bytes, length);
            return false;
        }
        at += bytes;
        return true;
    };
    if (!take(6))
        return step;
    if (frame[8] != kMeiDeviceId)
        return malformed(QStringLiteral("MEI %1").arg(frame[8]), length);
    const int count = frame[13];
    for (int i = 0; i < count; ++i) {
        if (!take(2) || !take(frame[at - 1]))
            return step;
    }
    if (at != end)
        return wrongLength(length, int(at - kPrefixLength));
    return whole(Step::Kind::Answer, length);
}

} // namespace

Request readRequest(uint8_t function, int address, int count, uint16_t id)
{
    return framed({function, uint8_t(address >> 8), uint8_t(address & 0xff), uint8_t(count >> 8),
                   uint8_t(count & 0xff)},
                  5, id);
}

Request writeCoilRequest(int address, bool on, uint16_t id)
{
    return framed({kWriteSingleCoil, uint8_t(address >> 8), uint8_t(address & 0xff), uint8_t(on ? 0xFF : 0x00), 0x00},
                  5, id);
}

Request identityRequest(uint8_t firstObject, uint16_t id)
{
    return framed({kReadDeviceId, kMeiDeviceId, kBasicObjects, firstObject, 0}, 4, id);
}

Step decode(const Request &request, const uint8_t *frame, size_t have)
{
    if (have < kPrefixLength)
        return need(have, kPrefixLength, 0);
    const int protocol = word(&frame[2]);
    const int length = word(&frame[4]);
    if (protocol != 0)
        return malformed(QStringLiteral("プロトコルID %1").arg(protocol), length);
    if (length < 2 || length > kMaxLength)
        return malformed(QStringLiteral("長さ %1").arg(length), length);
    if (have < kHeaderLength + 1) {
        // A length that fits the answer asked for, or an exception, is read
        // in one piece; any other only up to the function, so that the
        // detail can say what is wrong without waiting for bytes that may
        // never come.
        const int expected = answerLengthOf(request);
        const bool fits = length == 3 || (expected > 0 && length == expected);
        return need(have, fits ? kPrefixLength + size_t(length) : kHeaderLength + 1, length);
    }
    const int answerId = word(&frame[0]);
    if (answerId != request.transactionId()) {
        Step step = whole(Step::Kind::OtherTransaction, length);
        step.detail = QStringLiteral("トランザクションID %1、要求は %2").arg(answerId).arg(request.transactionId());
        return step;
    }
    if (frame[6] != kUnitId)
        return malformed(QStringLiteral("ユニットID %1").arg(frame[6]), length);
    const int function = frame[7];
    if (function == (request.function() | kExceptionBit)) {
        if (length != 3)
            return wrongLength(length, 3);
        if (have < kHeaderLength + 2)
            return need(have, kHeaderLength + 2, length);
        Step step = whole(Step::Kind::Exception, length);
        step.exceptionCode = frame[8];
        return step;
    }
    if (function != request.function())
        return malformed(QStringLiteral("ファンクション %1、要求は %2").arg(function).arg(request.function()), length);
    switch (request.function()) {
    case kWriteSingleCoil: {
        if (length != 6)
            return wrongLength(length, 6);
        if (have < kHeaderLength + 5)
            return need(have, kHeaderLength + 5, length);
        // The answer repeats the request: address and value.
        if (std::memcmp(&frame[8], request.pdu() + 1, 4) != 0)
            return malformed(QStringLiteral("書き込みの応答が要求と異なります"), length);
        return whole(Step::Kind::Answer, length);
    }
    case kReadDeviceId:
        return decodeIdentity(frame, have, length);
    default: {
        // A read: the byte count and exactly that many bytes of data.
        const int dataBytes = dataBytesOf(request);
        if (length != 3 + dataBytes)
            return wrongLength(length, 3 + dataBytes);
        if (have < kHeaderLength + 2 + size_t(dataBytes))
            return need(have, kHeaderLength + 2 + size_t(dataBytes), length);
        if (frame[8] != dataBytes)
            return malformed(QStringLiteral("バイト数 %1、期待は %2").arg(frame[8]).arg(dataBytes), length);
        return whole(Step::Kind::Answer, length);
    }
    }
}

void unpackBits(const uint8_t *frame, int count, uint8_t *dest)
{
    for (int i = 0; i < count; ++i)
        dest[i] = (frame[9 + i / 8] >> (i % 8)) & 1;
}

void unpackRegisters(const uint8_t *frame, int count, uint16_t *dest)
{
    for (int i = 0; i < count; ++i)
        dest[i] = uint16_t(word(&frame[9 + 2 * i]));
}

IdentityAnswer identityOf(const uint8_t *frame)
{
    IdentityAnswer answer;
    answer.more = frame[11] == 0xFF;
    answer.next = frame[12];
    const int count = frame[13];
    size_t at = 14;
    for (int i = 0; i < count; ++i) {
        const int id = frame[at];
        const size_t length = frame[at + 1];
        const QString value = QString::fromUtf8(reinterpret_cast<const char *>(&frame[at + 2]), qsizetype(length));
        at += 2 + length;
        if (id < 3) {
            answer.objects[size_t(id)] = value;
            answer.seen[size_t(id)] = true;
        }
        answer.answered << value;
    }
    return answer;
}

} // namespace VELTRALib::modbus
