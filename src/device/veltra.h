#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <array>

namespace VELTRALib {

// The dispatch ids by which the program binds to the component's members.
enum class DispatchId : qint32 {
    InfoText1 = 1,
    InfoText2 = 2,
    RemotePort = 5,
    TimeOut = 6,
    InfoText3 = 7,
    HostIP = 8,
    Connect = 16,
    SetDo = 17,
    SetDo2 = 18,
    GetStatus = 28,
    GetDi = 31,
    GetDo = 32,
    GetDiCnt = 34,
    GetDo2 = 35,
};

constexpr int kInputChannels = 16;
constexpr int kRelayChannels = 8;
constexpr int kTrChannels = 2;

using RelayRequests = std::array<qint32, kRelayChannels>;
using TrRequests = std::array<qint32, kTrChannels>;

// The device-access component as the main window sees it: a put is a
// property write, a get answers a variant (the window converts it), a call
// returns once its work is done. Every failure is thrown as NumberedError.
// Channels are numbered from 1; a request is -1 (leave), 0 (off) or 1 (on).
class VELTRA
{
public:
    virtual ~VELTRA() = default;

    virtual void HostIP(const QString &host) = 0;
    virtual void RemotePort(qint32 port) = 0;
    virtual void TimeOut(qint32 milliseconds) = 0;
    virtual QVariant TimeOut() = 0;

    virtual void Connect() = 0;
    virtual void GetStatus() = 0;

    virtual QVariant InfoText1() = 0;
    virtual QVariant InfoText2() = 0;
    virtual QVariant InfoText3() = 0;

    virtual QVariant GetDi(qint32 channel) = 0;
    virtual QVariant GetDiCnt(qint32 channel) = 0;
    virtual QVariant GetDo(qint32 channel) = 0;
    virtual QVariant GetDo2(qint32 channel) = 0;

    // Requests are passed by reference, channel 1 first; the component only
    // reads them.
    virtual void SetDo(const RelayRequests &requests) = 0;
    virtual void SetDo2(const TrRequests &requests) = 0;

    // Whether a call of the member can wait on the unit (a connect, a
    // request). A caller that must never wait, the window, makes those calls
    // on a thread of its own and the others where it is. By default every
    // call may wait.
    virtual bool mayWait(DispatchId member) const
    {
        Q_UNUSED(member);
        return true;
    }
};

} // namespace VELTRALib
