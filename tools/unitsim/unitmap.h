#pragma once

#include "modbuscodes.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// The unit's Modbus map and its state, and the answer to one request: no
// sockets, no threads, no lock (the simulator holds its own around it).
namespace unitsim {

constexpr int kInputs = 16;
constexpr int kRelays = 8;
constexpr int kTrs = 2;
constexpr int kCoils = kRelays + kTrs;
constexpr int kRegisters = 2 * kInputs;

// One answer as built from the state: its PDU and, for the log, what its
// values say.
struct Answer {
    QByteArray pdu;
    QString values;
};

// What the faults change in the answers' content (the framing is shaped
// elsewhere): a function answered with an exception, function 43 refused,
// outputs that keep their value on writes.
struct AnswerRules {
    AnswerRules() { exceptions.fill(-1); }
    std::array<int16_t, 256> exceptions; // -1: answered normally
    bool identity = true;
    std::array<bool, kCoils> refuses{};
};

struct UnitMap {
    std::array<uint8_t, kInputs> inputs{};
    std::array<qint32, kInputs> counters{};
    std::array<uint8_t, kCoils> coils{};
    QString vendor;
    QString product;
    QString revision;

    // The answer to the request PDU (function code first) of pduLength bytes,
    // at least 1. Counts are checked before addresses, as Modbus servers
    // commonly do; writes change the state.
    Answer answer(const uint8_t *pdu, int pduLength, const AnswerRules &rules);

    // A power cycle: the counters 0 and the outputs off; the inputs stay.
    void powerCycle();

    uint16_t inputRegister(int index) const;

private:
    Answer identity(const uint8_t *pdu, int pduLength, const AnswerRules &rules) const;
    void writeCoil(int address, bool on, const AnswerRules &rules);
};

Answer exceptionAnswer(uint8_t function, int code);
// "0110...", one digit a bit from address on.
QString bitText(const uint8_t *table, int address, int count);

} // namespace unitsim
