/*
 * Stands in where there is no registry: no key ever opens, so GetKeyValue returns false and
 * StartSysInfo ends in its message.
 */
#include "noregistry.h"

namespace about {

qint32 NoRegistry::openKey(HKey, const QByteArray &, quint32, quint32, HKey &result)
{
    result = 0;
    return kErrorFileNotFound;
}

qint32 NoRegistry::queryValue(HKey, const QByteArray &, quint32 &, char *, quint32 &)
{
    return kErrorInvalidHandle;
}

qint32 NoRegistry::closeKey(HKey)
{
    return kErrorInvalidHandle;
}

Registry &platformRegistry()
{
    // Lives until the program ends, so references to it stay valid.
    static NoRegistry registry;
    return registry;
}

} // namespace about
