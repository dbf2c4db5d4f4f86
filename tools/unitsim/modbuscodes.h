#pragma once

#include <cstdint>

// Function and exception codes as the Modbus application protocol names
// them, and the MBAP header's sizes. The simulator keeps its own copy rather
// than sharing the client's codec (src/device/modbuscodec.h): it is the peer
// the client is tested against, so a wrong code in one shared header would be
// wrong at both ends and no test would see it. It also answers functions the
// client never sends (03, 06, 15, 16).
namespace unitsim {

enum Function : uint8_t {
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0F,
    WriteMultipleRegisters = 0x10,
    ReadDeviceId = 0x2B,
};
constexpr uint8_t kMeiDeviceId = 0x0E;
enum Exception : uint8_t { IllegalFunction = 1, IllegalDataAddress = 2, IllegalDataValue = 3 };

constexpr int kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr int kMaxLength = 254;  // of the MBAP length: unit id and a PDU of 253

// The caps of the Modbus application protocol for one request.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

inline int word(const uint8_t *at) { return (at[0] << 8) | at[1]; }

} // namespace unitsim
