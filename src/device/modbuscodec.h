#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>
#include <cstdint>

// The bytes of Modbus/TCP as the component speaks them: the five requests it
// makes (01, 02, 04, 05, 43) framed for unit 1, and the check of an answer
// against its request as its bytes come in. Pure: no socket, no clock; the
// link (modbuslink.h) reads what the decoder asks for and closes the
// connection on whatever it calls malformed. The simulator does not use
// these names but keeps its own (tools/unitsim/modbuscodes.h says why).
namespace VELTRALib::modbus {

constexpr uint8_t kUnitId = 1;
constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kReadDiscreteInputs = 0x02;
constexpr uint8_t kReadInputRegisters = 0x04;
constexpr uint8_t kWriteSingleCoil = 0x05;
constexpr uint8_t kReadDeviceId = 0x2B;
constexpr uint8_t kMeiDeviceId = 0x0E;
constexpr uint8_t kBasicObjects = 0x01;
constexpr uint8_t kExceptionBit = 0x80;
constexpr size_t kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr size_t kPrefixLength = 6; // what comes before the bytes the length counts
constexpr int kMaxLength = 254;     // of the MBAP length: unit id and a PDU of 253
constexpr size_t kMaxFrame = kPrefixLength + kMaxLength;

inline int word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

// One request ADU: the MBAP header and a PDU of at most five bytes.
struct Request {
    std::array<uint8_t, kHeaderLength + 5> bytes{};
    size_t size = 0;

    uint16_t transactionId() const { return uint16_t(word(bytes.data())); }
    uint8_t function() const { return bytes[kHeaderLength]; }
    const uint8_t *pdu() const { return bytes.data() + kHeaderLength; }
};

// 01, 02 or 04: count bits or registers from address.
Request readRequest(uint8_t function, int address, int count, uint16_t transactionId);
Request writeCoilRequest(int address, bool on, uint16_t transactionId);
// 43 / MEI 14, the basic objects from firstObject on.
Request identityRequest(uint8_t firstObject, uint16_t transactionId);

// What the bytes of an answer read so far say.
struct Step {
    enum class Kind {
        Need,             // read `need` more bytes, then ask again
        Malformed,        // 30005 with `detail`; the connection is to be closed
        OtherTransaction, // another transaction's header: a repeat of the last answer, or malformed with `detail`
        Exception,        // a whole exception answer, its code in `exceptionCode`
        Answer,           // a whole answer that fits the request
    };
    Kind kind = Kind::Need;
    size_t need = 0;
    QString detail;
    int length = 0; // the MBAP length, once read
    int exceptionCode = -1;
};

// The answer to request in frame[0, have), checked field by field as soon as
// each is there (a frame whose length fits the answer or an exception is
// asked for whole, to be read at once): the protocol id and a length that some answer can have
// first (so that a header whose length leaves no room for a function, or
// promises more than any answer holds, is malformed before more is waited
// for), then the transaction id, the unit id, the function, the length
// against what the function answers, byte counts, the write's echo and the
// identity objects one by one. frame holds at least kMaxFrame bytes.
Step decode(const Request &request, const uint8_t *frame, size_t have);

// The values of a whole answer that decode() called Answer.
void unpackBits(const uint8_t *frame, int count, uint8_t *dest);
void unpackRegisters(const uint8_t *frame, int count, uint16_t *dest);

// What one function-43 answer said.
struct IdentityAnswer {
    bool more = false;
    uint8_t next = 0;
    std::array<QString, 3> objects;
    std::array<bool, 3> seen{};
    QStringList answered; // every object's value in the order of the answer
};
IdentityAnswer identityOf(const uint8_t *frame);

} // namespace VELTRALib::modbus
