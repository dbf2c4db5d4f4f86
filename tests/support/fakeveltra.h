#pragma once

#include "numberederror.h"
#include "veltra.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// A scripted device-access component for window tests. It records every call
// in order as text ("HostIP(127.0.0.1)", "GetDi(3)", "SetDo(-1,-1,-1,0,...)"),
// answers gets from a table keyed by the same text, and raises a given error
// at the call with a given key (each time, or once).
class FakeVeltra : public VELTRALib::VELTRA
{
public:
    QStringList calls;
    QHash<QString, QVariant> answers; // e.g. answers["GetDi(1)"] = 1
    QVariant defaultAnswer = 0;       // for gets with no entry

    void failAt(const QString &call, qint32 number, const QString &description, bool once = false);
    void clearFailures();

    // What the last puts of the three properties left.
    QString hostIP;
    qint32 remotePort = 0;
    qint32 timeOut = 0;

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
    void SetDo(const VELTRALib::RelayRequests &requests) override;
    void SetDo2(const VELTRALib::TrRequests &requests) override;

private:
    struct Failure {
        NumberedError error;
        bool once;
    };
    void record(const QString &call);
    QVariant answer(const QString &call);
    QHash<QString, Failure> m_failures;
};
