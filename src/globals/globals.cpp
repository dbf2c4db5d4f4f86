/*
 * Storage for the shared settings, empty or zero until first assigned.
 */
#include "globals.h"

namespace basVELTRA_sample01 {

QString gHostIP;
qint32 gRemotePort = 0;
qint16 gInterval = 0;
qint32 gTimeOut = 0;
qint32 gEvtRcvPort = 0;

} // namespace basVELTRA_sample01
