#include "textwrap.h"

#include <QTextBoundaryFinder>

namespace runtime {

QTextOption::WrapMode wrapModeFor(const QString &text)
{
    if (text.size() > kLongestWrappedWord) {
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
        qsizetype previous = 0;
        for (qsizetype at = breaks.toNextBoundary(); at >= 0; at = breaks.toNextBoundary()) {
            if (at - previous > kLongestWrappedWord)
                return QTextOption::WrapAnywhere;
            previous = at;
        }
    }
    return QTextOption::WrapAtWordBoundaryOrAnywhere;
}

} // namespace runtime
