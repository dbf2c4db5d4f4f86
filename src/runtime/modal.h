#pragma once

class QWidget;

namespace runtime {

// Shows a window application-modal and runs a nested event loop until the
// window is hidden or closed, as the forms runtime's modal show does for any
// window, not only for dialogs.
void showModal(QWidget *window);

} // namespace runtime
