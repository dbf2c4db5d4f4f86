#pragma once

#include <QObject>
#include <QTimer>

// A timer control as the forms expect it: an enabled flag and an interval in
// milliseconds; the first tick comes one interval after enabling, an interval
// of 0 gives no ticks (a QTimer with 0 would fire continuously), and ticks
// never pile up behind a busy handler.
namespace runtime {

class FormTimer : public QObject
{
    Q_OBJECT
public:
    explicit FormTimer(QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    qint32 interval() const { return m_interval; }
    // A negative interval is an invalid property value (380); nothing changes.
    void setInterval(qint32 milliseconds);

signals:
    void Timer();

private:
    void apply();

    QTimer m_timer;
    bool m_enabled = false;
    qint32 m_interval = 0;
};

} // namespace runtime
