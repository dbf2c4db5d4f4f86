#include "buildinfo.h"

namespace buildinfo {

QIcon applicationIcon()
{
    return QIcon(QString::fromLatin1(kIconResource));
}

} // namespace buildinfo
