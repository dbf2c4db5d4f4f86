#include "modal.h"

#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QWidget>

namespace runtime {

namespace {

class HideWatcher : public QObject
{
public:
    explicit HideWatcher(QEventLoop &loop) : m_loop(loop) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A window that is minimised gets a Hide event too, yet stays shown:
        // only a window that is no longer visible ends its modal show.
        if ((event->type() == QEvent::Hide && !static_cast<QWidget *>(watched)->isVisible())
            || event->type() == QEvent::Destroy)
            m_loop.quit();
        return QObject::eventFilter(watched, event);
    }

private:
    QEventLoop &m_loop;
};

} // namespace

void showModal(QWidget *window)
{
    QEventLoop loop;
    HideWatcher watcher(loop);
    QPointer<QWidget> guard(window);
    window->installEventFilter(&watcher);
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    if (window->isVisible())
        loop.exec(QEventLoop::DialogExec);
    if (guard)
        guard->removeEventFilter(&watcher);
}

} // namespace runtime
