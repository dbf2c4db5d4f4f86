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

// What an error says of the link to the unit.
enum class LinkFault {
    None,        // nothing: the unit answered (a Modbus exception, a malformed answer) or the call was wrong
    NameUnknown, // 30002: the host name does not resolve, so nothing was tried
    Unreachable, // 30001 refused, 30004 connection lost, 30012 socket failure
    Silent,      // 30003: the unit stopped answering within the time-out
};
LinkFault linkFaultOf(qint32 number);

// The failures that take the component's link down: the unit could not be
// reached or stopped answering. A name that does not resolve does not: it
// says nothing of a unit at an address.
bool takesLinkDown(qint32 number);
// The unit out of reach as a program that watches it sees it: a failure
// that takes the link down, or a name that does not resolve.
bool unitOutOfReach(qint32 number);

// A Modbus exception code c from the unit is reported as 30100 + c.
constexpr qint32 kModbusExceptionBase = 30100;

// The description of an entry, with a detail such as the system's own message
// appended in parentheses when one is given.
NumberedError deviceError(DeviceError error, const QString &detail = QString());
NumberedError modbusException(int code);

} // namespace VELTRALib
