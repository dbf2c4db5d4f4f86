#pragma once

#include <QStringList>

#include <utility>

// The 42 channel names in channel order, written out here as the tests expect
// them rather than taken from the code under test.
namespace testsupport {

inline const QStringList &channelNames()
{
    static const QStringList names = [] {
        QStringList list;
        for (const auto &[group, count] : {std::pair{"DI", 16}, {"CNT", 16}, {"DO", 8}, {"TR", 2}})
            for (int n = 1; n <= count; ++n)
                list << QStringLiteral("%1%2").arg(QLatin1String(group)).arg(n);
        return list;
    }();
    return names;
}

} // namespace testsupport
