#pragma once

#include "unittext.h"
#include "veltra.h"

#include <QString>
#include <QStringList>

#include <array>
#include <bitset>

// One full reading of the unit as the tools report it: the three info texts
// and the 42 channels under the names that veltra-cli status, its JSON, the
// watch and the bridge share, in channel order (DI1..DI16, CNT1..CNT16,
// DO1..DO8, TR1, TR2).
namespace VELTRALib {

constexpr int kChannelCount = 2 * kInputChannels + kRelayChannels + kTrChannels;

struct UnitStatus {
    QString host;
    QString port;
    QString identity;
    // In channel order; inputs and outputs 1 = ON, counters as read.
    std::array<qint32, kChannelCount> channels{};

    QString connectionLine() const { return unittext::connectionLine(host, port, identity); }
    bool sameChannels(const UnitStatus &other) const { return channels == other.channels; }
};

// The 42 channel names in channel order.
const QStringList &channelNames();
bool isCounter(int index);
// "ON"/"OFF" for inputs and outputs, decimal for counters.
QString channelText(int index, qint32 value);

// GetStatus, the three info texts and the 42 channel gets; throws
// NumberedError as the component does.
UnitStatus readStatus(VELTRA &unit);

// The 42 channels in channel order, or only those set in `only`: counters as
// numbers, the others "ON"/"OFF".
using ChannelSet = std::bitset<kChannelCount>;
unittext::JsonObject channelsObject(const UnitStatus &status, const ChannelSet &only = ChannelSet().set());
// What status --json prints: the 42 channels, then connection, host, port
// and identity.
unittext::JsonObject statusObject(const UnitStatus &status);

} // namespace VELTRALib
