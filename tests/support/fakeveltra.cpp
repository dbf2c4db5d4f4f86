/*
 * Turns each call into a text key, logs it, and uses the same text to look up a scripted failure
 * and, for gets, an answer. Calls go through record() first, so a failing one is logged but
 * neither stores nor returns a value.
 */
#include "fakeveltra.h"

#include <QStringList>

// The key must match the recorded text exactly, as in GetDi(3). A second failure for the same key
// replaces the first.
void FakeVeltra::failAt(const QString &call, qint32 number, const QString &description, bool once)
{
    m_failures.insert(call, Failure{NumberedError(number, description), once});
}

void FakeVeltra::clearFailures()
{
    m_failures.clear();
}

void FakeVeltra::record(const QString &call)
{
    calls.append(call);
    const auto it = m_failures.find(call);
    if (it == m_failures.end())
        return;
    // Copied before the erase, which would leave the iterator and its error invalid.
    const NumberedError error = it->error;
    if (it->once)
        m_failures.erase(it);
    throw error;
}

QVariant FakeVeltra::answer(const QString &call)
{
    record(call);
    return answers.value(call, defaultAnswer);
}

void FakeVeltra::HostIP(const QString &host)
{
    record(QStringLiteral("HostIP(%1)").arg(host));
    hostIP = host;
}

void FakeVeltra::RemotePort(qint32 port)
{
    record(QStringLiteral("RemotePort(%1)").arg(port));
    remotePort = port;
}

void FakeVeltra::TimeOut(qint32 milliseconds)
{
    record(QStringLiteral("TimeOut(%1)").arg(milliseconds));
    timeOut = milliseconds;
}

QVariant FakeVeltra::TimeOut()
{
    record(QStringLiteral("TimeOut"));
    // With no table entry the get returns the last put value, not defaultAnswer: after
    // TimeOut(750) it gives 750. The put has a key of its own, so a failure set for TimeOut hits
    // just the get.
    return answers.value(QStringLiteral("TimeOut"), timeOut);
}

void FakeVeltra::Connect() { record(QStringLiteral("Connect")); }
void FakeVeltra::GetStatus() { record(QStringLiteral("GetStatus")); }
QVariant FakeVeltra::InfoText1() { return answer(QStringLiteral("InfoText1")); }
QVariant FakeVeltra::InfoText2() { return answer(QStringLiteral("InfoText2")); }
QVariant FakeVeltra::InfoText3() { return answer(QStringLiteral("InfoText3")); }
QVariant FakeVeltra::GetDi(qint32 n) { return answer(QStringLiteral("GetDi(%1)").arg(n)); }
QVariant FakeVeltra::GetDiCnt(qint32 n) { return answer(QStringLiteral("GetDiCnt(%1)").arg(n)); }
QVariant FakeVeltra::GetDo(qint32 n) { return answer(QStringLiteral("GetDo(%1)").arg(n)); }
QVariant FakeVeltra::GetDo2(qint32 n) { return answer(QStringLiteral("GetDo2(%1)").arg(n)); }

namespace {
// Serves both request types; the values -1 and 0 become -1,0 inside the key.
template<typename Block>
QString joined(const Block &requests)
{
    QStringList parts;
    for (qint32 r : requests)
        parts << QString::number(r);
    return parts.join(QLatin1Char(','));
}
} // namespace

void FakeVeltra::SetDo(const VELTRALib::RelayRequests &requests)
{
    record(QStringLiteral("SetDo(%1)").arg(joined(requests)));
}

void FakeVeltra::SetDo2(const VELTRALib::TrRequests &requests)
{
    record(QStringLiteral("SetDo2(%1)").arg(joined(requests)));
}
