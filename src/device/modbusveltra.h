#pragma once

#include "transactionobserver.h"
#include "veltra.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <memory>

namespace VELTRALib {

// The link to the unit as the component sees it. Unknown until the first
// call that needs the unit; Down from a failure that says the unit cannot be
// reached or stopped answering (refused, time-out, connection lost, socket
// failure) until a connection is made again; Up while calls go through.
struct LinkState {
    enum class State { Unknown, Up, Down };
    State state = State::Unknown;
    // Down: the error of the latest real attempt (the failure that took the
    // link down, then each background attempt's).
    qint32 error = 0;
    QString description;
    QDateTime since;          // when the link entered this state
    quint64 reconnects = 0;   // connections made again after the link was down
};

// The back-off between background attempts while the link is down: the first
// one `first` after the failure, each wait then doubled up to `cap`, each
// scattered by ±jitter so that many clients do not knock at once.
struct Backoff {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds cap{4000};
    double jitter = 0.2;
};

// The component over Modbus/TCP: blocking calls bounded by TimeOut, and a
// link supervision that reconnects in the background while the unit cannot
// be reached, so that calls fail at once instead of waiting out TimeOut.
// One call at a time, from any thread, as long as each call is ordered after
// the one before (a hand-over under a lock or an atomic does that): the
// component keeps no lock of its own but the reconnector's.
class ModbusVeltra final : public VELTRA
{
public:
    ModbusVeltra();
    ~ModbusVeltra() override;

    void HostIP(const QString &host) override;
    void RemotePort(qint32 port) override;
    void TimeOut(qint32 milliseconds) override;
    QVariant TimeOut() override;
    void Connect() override;
    void GetStatus() override;
    QVariant InfoText1() override;
    QVariant InfoText2() override;
    QVariant InfoText3() override;
    QVariant GetDi(qint32 channel) override;
    QVariant GetDiCnt(qint32 channel) override;
    QVariant GetDo(qint32 channel) override;
    QVariant GetDo2(qint32 channel) override;
    void SetDo(const RelayRequests &requests) override;
    void SetDo2(const TrRequests &requests) override;
    // Connect, GetStatus, SetDo and SetDo2 talk to the unit; every other
    // member answers from what the component holds, or only forgets it.
    bool mayWait(DispatchId member) const override;

    // Diagnostics and supervision, outside the component's interface.

    // Every connect and request is reported to the observer (null for none,
    // the default). The component does not own it. Background attempts are
    // reported from the component's reconnect thread, one at a time.
    void setTransactionObserver(TransactionObserver *observer);

    // The link as of now; called from the component's own thread.
    LinkState linkState() const;
    // Tests set short steps; the default is the one above.
    void setBackoff(const Backoff &backoff);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace VELTRALib
