#pragma once

#include <QColor>
#include <QPoint>
#include <QWidget>

// A straight horizontal line of a given colour and width in pixels, drawn
// from one point to the other (both included), as the forms' line control
// draws the etched separators.
class LineControl : public QWidget
{
    Q_OBJECT
public:
    LineControl(QPoint from, QPoint to, QColor colour, int width, QWidget *parent = nullptr);

    QColor colour() const { return m_colour; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
};
