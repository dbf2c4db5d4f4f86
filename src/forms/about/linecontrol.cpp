#include "linecontrol.h"

#include <QPainter>

#include <algorithm>

LineControl::LineControl(QPoint from, QPoint to, QColor colour, int width, QWidget *parent)
    : QWidget(parent), m_colour(colour)
{
    // The pen grows downwards from the line, so a 2-pixel line keeps its top
    // row on the given y.
    setGeometry(std::min(from.x(), to.x()), from.y(),
                std::abs(to.x() - from.x()) + 1, std::max(width, 1));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void LineControl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_colour);
}
