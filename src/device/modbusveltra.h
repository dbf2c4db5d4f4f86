#pragma once

#include "transactionobserver.h"
#include "veltra.h"

#include <memory>

namespace VELTRALib {

// The component over Modbus/TCP: blocking calls bounded by TimeOut.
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
    void SetDo(RelayRequests &requests) override;
    void SetDo2(TrRequests &requests) override;

    // Diagnostics, outside the component's interface: every connect and
    // request is reported to the observer (null for none, the default).
    // The component does not own it.
    void setTransactionObserver(TransactionObserver *observer);

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace VELTRALib
