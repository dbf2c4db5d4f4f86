/*
 * Reads the unit into one flat array of channels and turns that array into text and JSON. Names,
 * values and the counter test are tied together by position alone: readStatus() fills the array in
 * the order in which makeNames() lists the names, and statusObject() and channelText() rely on the
 * same index.
 */
#include "unitstatus.h"

namespace veltracli {

namespace {

constexpr int kFirstCounter = VELTRALib::kInputChannels;
constexpr int kFirstRelay = 2 * VELTRALib::kInputChannels;

QStringList makeNames()
{
    QStringList names;
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n)
        names << QStringLiteral("DI%1").arg(n);
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n)
        names << QStringLiteral("CNT%1").arg(n);
    for (int n = 1; n <= VELTRALib::kRelayChannels; ++n)
        names << QStringLiteral("DO%1").arg(n);
    for (int n = 1; n <= VELTRALib::kTrChannels; ++n)
        names << QStringLiteral("TR%1").arg(n);
    return names;
}

} // namespace

QString UnitStatus::connectionLine() const
{
    // The three-argument arg() fills all places in one pass, so a percent sign inside host is not
    // taken for a place.
    return QStringLiteral("CONNECT VELTRA   %1  %2  %3").arg(host, port, identity);
}

const QStringList &channelNames()
{
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const QStringList names = makeNames();
    return names;
}

bool isCounter(int index) { return index >= kFirstCounter && index < kFirstRelay; }

QString channelText(int index, qint32 value)
{
    if (isCounter(index))
        return QString::number(value);
    // A value other than 1 reads as OFF, not only 0.
    return value == 1 ? QStringLiteral("ON") : QStringLiteral("OFF");
}

UnitStatus readStatus(VELTRALib::VELTRA &unit)
{
    UnitStatus status;
    unit.GetStatus();
    status.host = unit.InfoText1().toString();
    status.port = unit.InfoText2().toString();
    status.identity = unit.InfoText3().toString();
    // One index runs on through all four loops: with 16 inputs, DI16 lands at 15 and CNT1 at 16.
    // Changing the loop order here means changing makeNames() too.
    size_t at = 0;
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n)
        status.channels[at++] = unit.GetDi(n).toInt();
    for (int n = 1; n <= VELTRALib::kInputChannels; ++n)
        status.channels[at++] = unit.GetDiCnt(n).toInt();
    for (int n = 1; n <= VELTRALib::kRelayChannels; ++n)
        status.channels[at++] = unit.GetDo(n).toInt();
    for (int n = 1; n <= VELTRALib::kTrChannels; ++n)
        status.channels[at++] = unit.GetDo2(n).toInt();
    return status;
}

QJsonObject statusObject(const UnitStatus &status)
{
    QJsonObject object{{QStringLiteral("connection"), status.connectionLine()},
                       {QStringLiteral("host"), status.host},
                       {QStringLiteral("port"), status.port},
                       {QStringLiteral("identity"), status.identity}};
    const QStringList &names = channelNames();
    for (int i = 0; i < names.size(); ++i) {
        const qint32 value = status.channels[size_t(i)];
        // Counters go in as JSON numbers, the rest as the strings ON and OFF.
        if (isCounter(i))
            object.insert(names[i], value);
        else
            object.insert(names[i], channelText(i, value));
    }
    return object;
}

} // namespace veltracli
