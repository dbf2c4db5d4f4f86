#pragma once

#include "callthread.h"
#include "numberederror.h"
#include "veltra.h"

#include <QList>
#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class frmSetEnv;

namespace runtime {
class FormTimer;
class Winsock;
} // namespace runtime

// The main window. It owns the device-access component VELTRA1 and the event
// receiver Winsock1, shows every channel of the unit, switches single outputs,
// polls on its timer and re-configures the connection at run time.
//
// Every handler runs wrapped: an error that a handler does not turn into the
// error line itself ends up on the status line, never in Qt's event loop.
class frmMain : public QMainWindow
{
    Q_OBJECT
public:
    frmMain(std::unique_ptr<VELTRALib::VELTRA> veltra, frmSetEnv &settings, QWidget *parent = nullptr);
    ~frmMain() override;

    // Runs the load sequence once; Show() does so itself when needed.
    void Load();
    // Shows the window modally; returns once it has been closed.
    void Show();

protected:
    // A close request that comes while a call to the unit is pending takes
    // effect when the handler ends, or abandons the call after kCloseGrace.
    void closeEvent(QCloseEvent *event) override;

private:
    static constexpr int kCloseGraceMs = 500;

    class FirstErrorSteps;

    // The two output groups: relays (SetDo, GetDo, lblDoVal) and TR outputs
    // (SetDo2, GetDo2, lblDo2Val).
    enum class OutputGroup { Relays, TrOutputs };

    // Layout, built once by the constructor.
    void createMenus();
    void createControls();
    void createIndicators();
    void createOutputButtons();
    void setTabOrderAsDesigned();
    QLabel *createIndicator(const QString &name, int left, int top, int width, int height, bool counter);
    QLabel *createChannelCaption(const QString &name, int channel, int left, int top);
    QLabel *createGroupCaption(const QString &name, const QString &text, int left, int top);
    // A counter box shows its value in the window's font, or in the largest
    // smaller one in which the whole value fits: a right-aligned number that
    // lost its leading digits would read as another number.
    static void setCounterText(QLabel *box, const QString &text);

    // Handlers, named after control and event.
    void Form_Load();
    void Winsock1_DataArrival(qint32 bytesTotal);
    void mnuFileEnd_Click();
    void cmdGet_Click();
    void RefreshStatus();
    void cmdDoOn_Click(qint16 Index);
    void cmdDoOff_Click(qint16 Index);
    void cmdDo2On_Click(qint16 Index);
    void cmdDo2Off_Click(qint16 Index);
    void mnuSetupTimer_Click();
    void tmrDateGet_Timer();
    void mnuSetupEnv_Click();
    void mnuHelpAbout_Click();

    void outputCommand(OutputGroup group, qint16 index, qint32 request);
    void openEventReceiver(qint32 port);
    QString readConnectionLine();
    void switchPollingOff();
    // Shows the mark and starts the timer at gInterval seconds; an interval
    // the timer cannot run leaves polling off and is thrown.
    void switchPollingOn();
    void setStatusLine(const QString &text);
    void showError(const NumberedError &error);
    void guarded(const std::function<void()> &handler);
    // One call on the component, made on the unit's thread while this one
    // goes on handling events (runtime::CallThread); what the call uses is
    // captured by value.
    // A member that cannot wait on the unit is called here and now.
    template<typename Call>
    auto unit(VELTRALib::DispatchId member, Call call);
    // A handler started while a call is pending (from a menu the operator can
    // still open, or a tick) would run inside the waiting one: it is dropped.
    bool callPending() const { return m_unit.pending(); }

    // Shared with the unit's thread, which keeps it for as long as an
    // abandoned call still runs.
    std::shared_ptr<VELTRALib::VELTRA> VELTRA1;
    runtime::CallThread m_unit;
    frmSetEnv &m_settings;
    bool m_loaded = false;
    int m_handlerDepth = 0;
    bool m_closeRequested = false;

    QMenu *mnuFile = nullptr;
    QAction *mnuFileEnd = nullptr;
    QMenu *mnuSetup = nullptr;
    QAction *mnuSetupEnv = nullptr;
    QAction *mnuSetupRange = nullptr;
    QAction *mnuSetupTimer = nullptr;
    QMenu *mnuHelp = nullptr;
    QAction *mnuHelpAbout = nullptr;

    QList<QLabel *> lblDiVal;
    QList<QLabel *> lblDiCnt;
    QList<QLabel *> lblDoVal;
    QList<QLabel *> lblDo2Val;
    QList<QPushButton *> cmdDoOn;
    QList<QPushButton *> cmdDoOff;
    QList<QPushButton *> cmdDo2On;
    QList<QPushButton *> cmdDo2Off;
    QPushButton *cmdGet = nullptr;
    QPlainTextEdit *Text1 = nullptr;
    QStatusBar *sbrMain = nullptr;
    QLabel *sbrMainPanel1 = nullptr;
    runtime::FormTimer *tmrDateGet = nullptr;
    runtime::Winsock *Winsock1 = nullptr;
};
