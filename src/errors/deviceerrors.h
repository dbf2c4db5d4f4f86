#pragma once

#include "numberederror.h"

#include <QString>
#include <QtGlobal>

// The component's error table. The numbers are part of what the operator sees
// in the status line, so they never change meaning; docs/UNIT-MAP.md lists
// them with their descriptions.
namespace VELTRALib {

enum class DeviceError : qint32 {
    ConnectionRefused = 30001,
    HostNotFound = 30002,
    TimedOut = 30003,
    ConnectionLost = 30004,
    MalformedAnswer = 30005,
    InvalidPort = 30006,
    EmptyHost = 30007,
    InvalidRequest = 30008,
    ChannelOutOfRange = 30009,
    NoStatus = 30010,
    NotConnected = 30011,
    CommunicationFailure = 30012,
};

// Whether an error says the unit cannot be reached or stopped answering
// (refused, time-out, connection lost, socket failure): the failures that
// take the component's link down. A Modbus exception, a malformed answer, an
// unknown name or a bad argument say nothing of the link.
bool isLinkFailure(qint32 number);

// A Modbus exception code c from the unit is reported as 30100 + c.
constexpr qint32 kModbusExceptionBase = 30100;

// The description of an entry, with a detail such as the system's own message
// appended in parentheses when one is given.
NumberedError deviceError(DeviceError error, const QString &detail = QString());
NumberedError modbusException(int code);

} // namespace VELTRALib
