#include "formtimer.h"

#include "runtimeerrors.h"

namespace runtime {

FormTimer::FormTimer(QObject *parent)
    : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FormTimer::Timer);
}

void FormTimer::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    apply();
}

void FormTimer::setInterval(qint32 milliseconds)
{
    if (milliseconds < 0)
        throw invalidPropertyValueError();
    m_interval = milliseconds;
    apply();
}

void FormTimer::apply()
{
    // (Re)starting counts the next tick from now, as a changed interval does.
    if (m_enabled && m_interval > 0)
        m_timer.start(m_interval);
    else
        m_timer.stop();
}

} // namespace runtime
