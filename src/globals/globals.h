#pragma once

#include <QString>
#include <QtGlobal>

// The global settings of the start-up module, filled by Main from the
// settings dialog before any other window exists.
namespace basVELTRA_sample01 {

extern QString gHostIP;      // address of the I/O unit, as typed
extern qint32 gRemotePort;   // port of the I/O unit
extern qint16 gInterval;     // polling interval, seconds
extern qint32 gTimeOut;      // component time-out, milliseconds
extern qint32 gEvtRcvPort;   // local UDP port for event datagrams

} // namespace basVELTRA_sample01
