/*
 * Reads a complete status from the unit and renders it as text or JSON. One index order holds it
 * together: inputs, counters, relays, then TR channels. makeNames(), readStatus() and isCounter()
 * each depend on that order, so a change to it must be made in all three.
 */
#include "unitstatus.h"

namespace VELTRALib {

namespace {

// With 16 inputs, the counters take indexes 16 to 31 and the relays start at 32.
constexpr int kFirstCounter = kInputChannels;
constexpr int kFirstRelay = 2 * kInputChannels;

QStringList makeNames()
{
    QStringList names;
    for (int n = 1; n <= kInputChannels; ++n)
        names << QStringLiteral("DI%1").arg(n);
    for (int n = 1; n <= kInputChannels; ++n)
        names << QStringLiteral("CNT%1").arg(n);
    for (int n = 1; n <= kRelayChannels; ++n)
        names << QStringLiteral("DO%1").arg(n);
    for (int n = 1; n <= kTrChannels; ++n)
        names << QStringLiteral("TR%1").arg(n);
    return names;
}

} // namespace

const QStringList &channelNames()
{
    // Built once, on the first call; the returned reference stays valid while the program runs.
    static const QStringList names = makeNames();
    return names;
}

bool isCounter(int index) { return index >= kFirstCounter && index < kFirstRelay; }

QString channelText(int index, qint32 value)
{
    return isCounter(index) ? QString::number(value) : unittext::onOff(value);
}

UnitStatus readStatus(VELTRA &unit)
{
    // Filled locally, so if a call to the unit throws, the caller gets no half-read status.
    UnitStatus status;
    unit.GetStatus();
    status.host = unit.InfoText1().toString();
    status.port = unit.InfoText2().toString();
    status.identity = unit.InfoText3().toString();
    // Runs on through the four loops, whose lengths add up to kChannelCount: 16 + 16 + 8 + 2 = 42,
    // so the last index written is 41.
    size_t at = 0;
    for (int n = 1; n <= kInputChannels; ++n)
        status.channels[at++] = unit.GetDi(n).toInt();
    for (int n = 1; n <= kInputChannels; ++n)
        status.channels[at++] = unit.GetDiCnt(n).toInt();
    for (int n = 1; n <= kRelayChannels; ++n)
        status.channels[at++] = unit.GetDo(n).toInt();
    for (int n = 1; n <= kTrChannels; ++n)
        status.channels[at++] = unit.GetDo2(n).toInt();
    return status;
}

unittext::JsonObject channelsObject(const UnitStatus &status, const ChannelSet &only)
{
    unittext::JsonObject object;
    const QStringList &names = channelNames();
    for (int i = 0; i < names.size(); ++i) {
        // A channel not selected is left out entirely, not written as null.
        if (!only.test(size_t(i)))
            continue;
        const qint32 value = status.channels[size_t(i)];
        if (isCounter(i))
            object.add(names[i], qint64(value));
        else
            object.add(names[i], unittext::onOff(value));
    }
    return object;
}

unittext::JsonObject statusObject(const UnitStatus &status)
{
    unittext::JsonObject object = channelsObject(status);
    object.add(u"connection", status.connectionLine())
        .add(u"host", status.host)
        .add(u"port", status.port)
        .add(u"identity", status.identity);
    return object;
}

} // namespace VELTRALib
