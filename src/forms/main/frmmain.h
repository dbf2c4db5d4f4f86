#pragma once

#include "veltra.h"

#include <QMainWindow>

#include <memory>

class frmSetEnv;

// The main window. It owns the device-access component VELTRA1.
class frmMain : public QMainWindow
{
    Q_OBJECT
public:
    frmMain(std::unique_ptr<VELTRALib::VELTRA> veltra, frmSetEnv &settings, QWidget *parent = nullptr);
    ~frmMain() override;

    // Shows the window modally; returns once it has been closed.
    void Show();

private:
    std::unique_ptr<VELTRALib::VELTRA> VELTRA1;
    frmSetEnv &m_settings;
};
