#pragma once

#include <QString>

#include <functional>

class QWidget;

// The system beep and the plain message box, behind hooks so that a test
// can observe them instead of hearing or clicking them away.
namespace runtime {

using BeepHook = std::function<void()>;
using MessageBoxHook = std::function<void(const QString &text, const QString &title)>;

void beep();
// An empty hook restores the system's own behaviour.
void setBeepHook(BeepHook hook);

// A modal message box with the text, an OK button only and no icon.
void messageBox(const QString &text, const QString &title, QWidget *parent = nullptr);
void setMessageBoxHook(MessageBoxHook hook);

} // namespace runtime
