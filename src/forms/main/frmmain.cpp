#include "frmmain.h"

#include "buildinfo.h"
#include "busypointer.h"
#include "frmabout.h"
#include "frmsetenv.h"
#include "formtimer.h"
#include "globals.h"
#include "inputgate.h"
#include "modal.h"
#include "numbertext.h"
#include "programend.h"
#include "runtimeerrors.h"
#include "textwrap.h"
#include "unittext.h"
#include "variantconversion.h"
#include "winsock.h"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

#include <algorithm>
#include <limits>

using namespace basVELTRA_sample01;

namespace {

// The ON test: the answer read as a 32-bit integer is exactly 1.
QString onOffText(const QVariant &answer)
{
    return unittext::onOff(runtime::toLong(answer));
}

// A request block for one group: the pressed channel switched, every other
// one left as it is.
template<typename Block>
Block requestBlock(qint16 index, qint32 request)
{
    Block block;
    block.fill(-1);
    if (index >= 0 && size_t(index) < block.size())
        block[size_t(index)] = request;
    return block;
}

} // namespace

// The steps of a handler that goes on after a failure: every failure is
// caught, and the first one of the run is the one the status line keeps.
class frmMain::FirstErrorSteps
{
public:
    explicit FirstErrorSteps(frmMain &window) : m_window(window) {}

    bool run(const std::function<void()> &action)
    {
        try {
            action();
            return true;
        } catch (const NumberedError &error) {
            if (!m_failed)
                m_window.showError(error);
            m_failed = true;
            return false;
        }
    }
    bool failed() const { return m_failed; }

private:
    frmMain &m_window;
    bool m_failed = false;
};

frmMain::frmMain(std::unique_ptr<VELTRALib::VELTRA> veltra, frmSetEnv &settings, QWidget *parent)
    : QMainWindow(parent), VELTRA1(std::move(veltra)), m_settings(settings)
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(buildinfo::applicationTitle());
    // Fixed single border: the system menu and the close button, nothing else.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);

    createMenus();
    createControls();

    // The client area is 588 x 450 pixels below the menu bar; the window does
    // not resize.
    const int menuHeight = menuBar()->sizeHint().height();
    const QSize size(centralWidget()->width(), menuHeight + centralWidget()->height() + sbrMain->height());
    setGeometry(158, 165, size.width(), size.height());
    setFixedSize(size);
}

frmMain::~frmMain() = default;

void frmMain::Load()
{
    if (m_loaded)
        return;
    m_loaded = true;
    guarded([this] { Form_Load(); });
}

void frmMain::Show()
{
    Load();
    runtime::showModal(this);
}

void frmMain::guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const NumberedError &error) {
        showError(error);
    } catch (const std::exception &error) {
        showError(runtime::internalError(QString::fromLocal8Bit(error.what())));
    } catch (...) {
        showError(runtime::internalError(QString()));
    }
}

void frmMain::setStatusLine(const QString &text)
{
    sbrMainPanel1->setText(text);
}

void frmMain::showError(const NumberedError &error)
{
    setStatusLine(unittext::errorLine(error));
}

// --- Load and event receiver ---------------------------------------------

void frmMain::Form_Load()
{
    // Panel 1 needs no width set here: it is laid out stretched over the
    // whole status bar, which is as wide as the window.
    for (QLabel *label : lblDiVal)
        label->clear();
    for (QLabel *label : lblDiCnt)
        label->clear();
    for (QLabel *label : lblDoVal)
        label->clear();
    for (QLabel *label : lblDo2Val)
        label->clear();

    // A step that fails is reported and the window goes on with the next one:
    // the window must open and work without a unit or an event port.
    FirstErrorSteps steps(*this);
    const auto step = [&](const std::function<void()> &action) { return steps.run(action); };
    step([this] { VELTRA1->HostIP(gHostIP); });
    step([this] { VELTRA1->RemotePort(gRemotePort); });
    step([this] { VELTRA1->TimeOut(gTimeOut); });
    step([this] { openEventReceiver(gEvtRcvPort); });

    cmdGet->setFocus();
}

void frmMain::openEventReceiver(qint32 port)
{
    Winsock1->Protocol(runtime::Winsock::kProtocolUdp);
    Winsock1->Bind(port);
    Winsock1->RemoteHost(QStringLiteral("INADDR_ANY"));
}

void frmMain::Winsock1_DataArrival(qint32 bytesTotal)
{
    Q_UNUSED(bytesTotal);
    QString data;
    Winsock1->GetData(data);
    // Only the latest datagram is shown.
    runtime::setPlainText(Text1, data);
}

void frmMain::mnuFileEnd_Click()
{
    runtime::endProgram(0);
}

// --- Status refresh -------------------------------------------------------

QString frmMain::readConnectionLine()
{
    const QString info1 = runtime::toText(VELTRA1->InfoText1());
    const QString info2 = runtime::toText(VELTRA1->InfoText2());
    const QString info3 = runtime::toText(VELTRA1->InfoText3());
    return unittext::connectionLine(info1, info2, info3);
}

void frmMain::cmdGet_Click()
{
    // Disabling the focused button hands the keyboard focus on to the first
    // output button; give it back, so that a second Space refreshes again
    // instead of switching relay 1.
    const runtime::InputGate::Hold hold;
    const bool hadFocus = cmdGet->hasFocus();
    cmdGet->setEnabled(false);
    {
        const runtime::BusyPointer busy;
        RefreshStatus();
    }
    cmdGet->setEnabled(true);
    if (hadFocus)
        cmdGet->setFocus(Qt::OtherFocusReason);
}

void frmMain::RefreshStatus()
{
    const runtime::BusyPointer busy;
    guarded([this] {
        VELTRA1->GetStatus();
        setStatusLine(readConnectionLine());

        // Each indicator is written as soon as its own answer is read, so a
        // failure leaves the channels not yet reached as they were.
        for (int i = 0; i < VELTRALib::kInputChannels; ++i)
            lblDiVal[i]->setText(onOffText(VELTRA1->GetDi(i + 1)));
        for (int i = 0; i < VELTRALib::kInputChannels; ++i)
            lblDiCnt[i]->setText(runtime::decimalText(runtime::toLong(VELTRA1->GetDiCnt(i + 1))));
        for (int i = 0; i < VELTRALib::kRelayChannels; ++i)
            lblDoVal[i]->setText(onOffText(VELTRA1->GetDo(i + 1)));
        for (int i = 0; i < VELTRALib::kTrChannels; ++i)
            lblDo2Val[i]->setText(onOffText(VELTRA1->GetDo2(i + 1)));
    });
}

// --- Output commands ------------------------------------------------------

void frmMain::cmdDoOn_Click(qint16 Index)
{
    outputCommand(OutputGroup::Relays, Index, 1);
}

void frmMain::cmdDoOff_Click(qint16 Index)
{
    outputCommand(OutputGroup::Relays, Index, 0);
}

void frmMain::cmdDo2On_Click(qint16 Index)
{
    outputCommand(OutputGroup::TrOutputs, Index, 1);
}

void frmMain::cmdDo2Off_Click(qint16 Index)
{
    outputCommand(OutputGroup::TrOutputs, Index, 0);
}

void frmMain::outputCommand(OutputGroup group, qint16 index, qint32 request)
{
    const runtime::InputGate::Hold hold;
    const runtime::BusyPointer busy;
    guarded([&] {
        const bool relays = group == OutputGroup::Relays;
        if (relays)
            VELTRA1->SetDo(requestBlock<VELTRALib::RelayRequests>(index, request));
        else
            VELTRA1->SetDo2(requestBlock<VELTRALib::TrRequests>(index, request));

        // The labels show what the unit reports, not what was asked for.
        const QList<QLabel *> &labels = relays ? lblDoVal : lblDo2Val;
        for (qsizetype i = 0; i < labels.size(); ++i) {
            const qint32 channel = qint32(i + 1);
            labels[i]->setText(onOffText(relays ? VELTRA1->GetDo(channel) : VELTRA1->GetDo2(channel)));
        }
    });
}

// --- Polling --------------------------------------------------------------

void frmMain::switchPollingOff()
{
    mnuSetupTimer->setChecked(false);
    tmrDateGet->setEnabled(false);
}

void frmMain::switchPollingOn()
{
    mnuSetupTimer->setChecked(true);
    try {
        // The interval is formed in 16-bit arithmetic, which holds only for
        // -32 to 32 seconds; a negative one the timer refuses (380).
        const qint32 product = qint32(gInterval) * 1000;
        if (product < std::numeric_limits<qint16>::min() || product > std::numeric_limits<qint16>::max())
            throw runtime::overflowError();
        tmrDateGet->setInterval(product);
        tmrDateGet->setEnabled(true);
    } catch (...) {
        // The mark must stay the true record of whether polling runs.
        switchPollingOff();
        throw;
    }
}

void frmMain::mnuSetupTimer_Click()
{
    mnuSetupTimer->setChecked(!mnuSetupTimer->isChecked());
    if (mnuSetupTimer->isChecked())
        switchPollingOn();
    else
        tmrDateGet->setEnabled(false);
}

void frmMain::tmrDateGet_Timer()
{
    const runtime::InputGate::Hold hold;
    RefreshStatus();
}

// --- Environment reconfiguration ------------------------------------------

void frmMain::mnuSetupEnv_Click()
{
    const bool wasPolling = mnuSetupTimer->isChecked();
    switchPollingOff();

    // A failing step is reported and the remaining ones still run, so the
    // confirmed values are taken over as far as they go; the first failure
    // keeps the connection line off the status line.
    FirstErrorSteps steps(*this);
    const auto step = [&](const std::function<void()> &action) { return steps.run(action); };
    const auto restorePolling = [&] {
        if (wasPolling)
            step([this] { switchPollingOn(); });
    };

    m_settings.mHostIP = gHostIP;
    m_settings.mRemotePort = gRemotePort;
    m_settings.mInterval = gInterval;
    if (!step([this] { m_settings.mTimeOut = runtime::toLong(VELTRA1->TimeOut()); })) {
        restorePolling();
        return;
    }
    m_settings.mEvtRcvPort = gEvtRcvPort;

    m_settings.Show();

    if (m_settings.mFlgStatus) {
        // From here the handler talks to the unit: what is clicked meanwhile
        // is not replayed afterwards.
        const runtime::InputGate::Hold hold;
        gHostIP = m_settings.mHostIP;
        gRemotePort = m_settings.mRemotePort;
        gInterval = m_settings.mInterval;
        step([this] { VELTRA1->TimeOut(m_settings.mTimeOut); });
        gEvtRcvPort = m_settings.mEvtRcvPort;

        step([this] {
            Winsock1->Close();
            openEventReceiver(gEvtRcvPort);
        });

        step([this] { VELTRA1->HostIP(gHostIP); });
        step([this] { VELTRA1->RemotePort(gRemotePort); });
        bool connected;
        {
            const runtime::BusyPointer busy;
            connected = step([this] { VELTRA1->Connect(); });
        }
        if (connected) {
            QString line;
            if (step([&] { line = readConnectionLine(); }) && !steps.failed())
                setStatusLine(line);
        }
    }

    m_settings.Unload();
    restorePolling();
}

void frmMain::mnuHelpAbout_Click()
{
    frmAbout::ShowModal();
}
