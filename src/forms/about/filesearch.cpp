/*
 * Accepts a path only if it names an existing regular file that is not hidden; links are followed.
 */
#include "filesearch.h"

#include <QFileInfo>

namespace about {

bool isOrdinaryFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isFile() && !info.isHidden();
}

} // namespace about
