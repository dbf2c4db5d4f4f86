#include "fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace runtime {

void installFontSubstitutions()
{
    if (!QFontDatabase::families().contains(kCaptionFontFamily))
        QFont::insertSubstitution(kCaptionFontFamily, QStringLiteral("IPAPGothic"));
}

} // namespace runtime
