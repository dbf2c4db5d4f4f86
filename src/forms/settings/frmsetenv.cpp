#include "frmsetenv.h"

#include "frmsetenvwindow.h"
#include "modal.h"

frmSetEnv::frmSetEnv() = default;
frmSetEnv::~frmSetEnv() = default;

void frmSetEnv::Show()
{
    // A new window runs Load; a hidden one is shown again as it was left.
    if (!m_window)
        m_window = std::make_unique<frmSetEnvWindow>(*this);
    runtime::showModal(m_window.get());
}

void frmSetEnv::Unload()
{
    m_window.reset();
}

QDialog *frmSetEnv::window() const
{
    return m_window.get();
}

frmSetEnv &frmSetEnv::instance()
{
    static frmSetEnv dialog;
    return dialog;
}
