#include "startup.h"

#include "defaults.h"
#include "frmmain.h"
#include "frmsetenv.h"
#include "globals.h"

namespace basVELTRA_sample01 {

int Main(const ComponentFactory &makeComponent)
{
    frmSetEnv &setEnv = frmSetEnv::instance();

    // The values offered at every start.
    setEnv.mHostIP = QStringLiteral("192.168.0.200");
    setEnv.mRemotePort = VELTRALib::defaults::kUnitPort;
    setEnv.mInterval = 3;
    setEnv.mTimeOut = VELTRALib::defaults::kTimeoutMs;
    setEnv.mEvtRcvPort = VELTRALib::defaults::kEventPort;
    setEnv.Show();

    // Cancel ends the program before any other window opens; nothing is stored.
    if (!setEnv.mFlgStatus) {
        setEnv.Unload();
        return 0;
    }

    gHostIP = setEnv.mHostIP;
    gRemotePort = setEnv.mRemotePort;
    gInterval = setEnv.mInterval;
    gTimeOut = setEnv.mTimeOut;
    gEvtRcvPort = setEnv.mEvtRcvPort;
    setEnv.Unload();

    frmMain mainWindow(makeComponent(), setEnv);
    mainWindow.Show();
    return 0;
}

} // namespace basVELTRA_sample01
