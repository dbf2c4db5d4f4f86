/*
 * Sets the application's font to the caption family, with a substitute where it is missing.
 */
#include "fonts.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace runtime {

void installFontSubstitutions()
{
    // The font database can be queried only once the QGuiApplication exists.
    if (!QFontDatabase::families().contains(kCaptionFontFamily))
        QFont::insertSubstitution(kCaptionFontFamily, QStringLiteral("IPAPGothic"));
}

void installDefaultFont()
{
    QFont font(kCaptionFontFamily);
    font.setPointSizeF(9);
    QApplication::setFont(font);
}

} // namespace runtime
