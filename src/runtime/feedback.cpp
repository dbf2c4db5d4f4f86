/*
 * Sends beeps and message boxes to a hook when one is set, otherwise to Qt.
 */
#include "feedback.h"

#include <QApplication>
#include <QMessageBox>

namespace runtime {

namespace {
BeepHook g_beepHook;
MessageBoxHook g_messageBoxHook;
} // namespace

void beep()
{
    if (g_beepHook)
        g_beepHook();
    else
        QApplication::beep();
}

void setBeepHook(BeepHook hook)
{
    g_beepHook = std::move(hook);
}

void messageBox(const QString &text, const QString &title, QWidget *parent)
{
    // The hook gets no parent and returns nothing, so the caller goes on at once.
    if (g_messageBoxHook) {
        g_messageBoxHook(text, title);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("messageBox"));
    // Text such as "<b>" is shown as typed, not read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void setMessageBoxHook(MessageBoxHook hook)
{
    g_messageBoxHook = std::move(hook);
}

} // namespace runtime
