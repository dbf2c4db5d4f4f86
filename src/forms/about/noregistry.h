#pragma once

#include "registry.h"

namespace about {

// The registry of a platform that has none: no key can be opened, so every
// lookup fails as a missing key does. A platform with a registry supplies its
// own Registry in platformRegistry().
class NoRegistry : public Registry
{
public:
    qint32 openKey(HKey root, const QByteArray &subKey, quint32 options,
                   quint32 accessMask, HKey &result) override;
    qint32 queryValue(HKey key, const QByteArray &valueName, quint32 &type,
                      char *data, quint32 &size) override;
    qint32 closeKey(HKey key) override;
};

// The registry of the platform the program runs on.
Registry &platformRegistry();

} // namespace about
