#include "textwrap.h"

#include <QPlainTextEdit>
#include <QTextBoundaryFinder>

namespace runtime {

namespace {

bool hasLongStretchWithoutBreak(const QString &text)
{
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype previous = 0;
    for (qsizetype at = breaks.toNextBoundary(); at >= 0; at = breaks.toNextBoundary()) {
        if (at - previous > kLongText)
            return true;
        previous = at;
    }
    return false;
}

} // namespace

void setPlainText(QPlainTextEdit *box, const QString &text)
{
    const bool longText = text.size() > kLongText;
    const QTextOption::WrapMode wrap = longText && hasLongStretchWithoutBreak(text)
        ? QTextOption::WrapAnywhere
        : QTextOption::WrapAtWordBoundaryOrAnywhere;
    QFont font = box->font();
    font.setStyleStrategy(longText ? QFont::PreferNoShaping : QFont::PreferDefault);
    if (wrap != box->wordWrapMode() || font != box->font()) {
        // Changing either lays out what the box holds again: the old text
        // goes first, so that it is never laid out the slow way.
        box->clear();
        box->setWordWrapMode(wrap);
        box->setFont(font);
    }
    box->setPlainText(text);
}

} // namespace runtime
