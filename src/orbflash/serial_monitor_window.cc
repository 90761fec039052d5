// SPDX-License-Identifier: MIT
#include "serial_monitor_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QVBoxLayout>

#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

namespace
{

const unsigned int SERIAL_RATES[] = {300,   1200,  2400,   4800,   9600,   19200,
                                     38400, 57600, 115200, 230400, 460800, 921600};

QString timeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
}

/* Board output uses CR LF or LF; a lone CR would make an empty line in the view. */
QString withoutCarriageReturns(QString text)
{
    text.remove(QLatin1Char('\r'));
    return text;
}

} // namespace

SerialMonitorWindow::SerialMonitorWindow(Monitor *monitor, const std::shared_ptr<Board> &board,
                                         QWidget *parent)
    : QWidget(parent, Qt::Window), monitor_(monitor), board_id_(board->id())
{
    setObjectName(QStringLiteral("SerialMonitorWindow"));
    setAttribute(Qt::WA_QuitOnClose, false);
    buildForm();
    setWindowTitle(tr("%1 %2 - Serial").arg(board->description(), board->serialNumber()));
    resize(560, 340);

    connect(monitor_, &Monitor::boardAdded, this, &SerialMonitorWindow::boardAdded);
    // A board can leave the list without being dropped (generic devices hidden again).
    connect(monitor_, &QAbstractItemModel::rowsRemoved, this, [this]() {
        if (board_ && monitor_->find([this](Board &b) { return &b == board_.get(); }).empty())
            detach();
    });
    attach(board);
}

SerialMonitorWindow::~SerialMonitorWindow()
{
    if (board_) {
        board_->disconnect(this);
        board_->setEnableSerial(false);
    }
}

void SerialMonitorWindow::buildForm()
{
    view_ = new QPlainTextEdit(this);
    view_->setObjectName(QStringLiteral("serialText"));
    view_->setReadOnly(true);
    view_->setUndoRedoEnabled(false);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setAccessibleName(tr("Serial output"));
    view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    connected_box_ = new QCheckBox(tr("Co&nnected"), this);
    connected_box_->setObjectName(QStringLiteral("serialConnectedCheckBox"));
    connected_box_->setToolTip(tr("Keep the board's serial port open"));
    rate_label_ = new QLabel(tr("&Rate:"), this);
    rate_box_ = new QComboBox(this);
    rate_box_->setObjectName(QStringLiteral("serialRateComboBox"));
    rate_box_->setAccessibleName(tr("Line rate"));
    for (unsigned int rate : SERIAL_RATES)
        rate_box_->addItem(QString::number(rate), rate);
    rate_label_->setBuddy(rate_box_);
    timestamps_box_ = new QCheckBox(tr("&Time stamps"), this);
    timestamps_box_->setObjectName(QStringLiteral("serialTimestampsCheckBox"));
    follow_box_ = new QCheckBox(tr("&Follow"), this);
    follow_box_->setObjectName(QStringLiteral("serialFollowCheckBox"));
    follow_box_->setToolTip(tr("Scroll to the newest text (off while you scroll up)"));
    follow_box_->setChecked(true);
    clear_button_ = new QPushButton(tr("C&lear"), this);
    clear_button_->setObjectName(QStringLiteral("serialClearButton"));
    save_button_ = new QPushButton(tr("&Save As..."), this);
    save_button_->setObjectName(QStringLiteral("serialSaveButton"));
    save_button_->setShortcut(QKeySequence::Save);

    auto *options = new QHBoxLayout;
    options->addWidget(connected_box_);
    options->addWidget(rate_label_);
    options->addWidget(rate_box_);
    options->addWidget(timestamps_box_);
    options->addWidget(follow_box_);
    options->addStretch(1);
    options->addWidget(clear_button_);
    options->addWidget(save_button_);

    input_ = new QLineEdit(this);
    input_->setObjectName(QStringLiteral("serialInput"));
    input_->setPlaceholderText(tr("Text to send"));
    input_->setAccessibleName(tr("Text to send"));
    auto *input_label = new QLabel(tr("Sen&d:"), this);
    input_label->setBuddy(input_);
    ending_box_ = new QComboBox(this);
    ending_box_->setObjectName(QStringLiteral("serialLineEndingComboBox"));
    ending_box_->setAccessibleName(tr("Line ending"));
    ending_box_->addItems({tr("No line ending"), tr("LF"), tr("CR"), tr("CR+LF")});
    ending_box_->setCurrentIndex(ENDING_LF);
    send_button_ = new QPushButton(tr("Send"), this);
    send_button_->setObjectName(QStringLiteral("serialSendButton"));

    auto *send_row = new QHBoxLayout;
    send_row->addWidget(input_label);
    send_row->addWidget(input_, 1);
    send_row->addWidget(ending_box_);
    send_row->addWidget(send_button_);

    state_label_ = new QLabel(this);
    state_label_->setObjectName(QStringLiteral("serialStateLabel"));

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(options);
    layout->addWidget(view_, 1);
    layout->addLayout(send_row);
    layout->addWidget(state_label_);

    setTabOrder(input_, ending_box_);
    setTabOrder(ending_box_, send_button_);
    setTabOrder(send_button_, view_);
    setTabOrder(view_, connected_box_);
    setTabOrder(connected_box_, rate_box_);
    setTabOrder(rate_box_, timestamps_box_);
    setTabOrder(timestamps_box_, follow_box_);
    setTabOrder(follow_box_, clear_button_);
    setTabOrder(clear_button_, save_button_);

    connect(connected_box_, &QCheckBox::toggled, this, [this](bool on) {
        if (board_)
            board_->setEnableSerial(on);
        refreshControls();
    });
    connect(rate_box_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        chosen_rate_ = rate_box_->itemData(index).toUInt();
        if (board_)
            board_->setSerialRate(chosen_rate_);
    });
    connect(timestamps_box_, &QCheckBox::toggled, this, &SerialMonitorWindow::setTimestamps);
    connect(follow_box_, &QCheckBox::toggled, this, &SerialMonitorWindow::setFollow);
    connect(clear_button_, &QPushButton::clicked, this, &SerialMonitorWindow::clear);
    connect(save_button_, &QPushButton::clicked, this, &SerialMonitorWindow::saveAs);
    connect(send_button_, &QPushButton::clicked, this, &SerialMonitorWindow::sendLine);
    connect(input_, &QLineEdit::returnPressed, this, &SerialMonitorWindow::sendLine);
    connect(input_, &QLineEdit::textChanged, this, &SerialMonitorWindow::refreshControls);

    // The user scrolling up pauses the view; scrolling back to the bottom follows again.
    QScrollBar *bar = view_->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!scrolling_)
            setFollow(value >= bar->maximum());
    });

    auto *close_shortcut = new QShortcut(QKeySequence::Close, this);
    connect(close_shortcut, &QShortcut::activated, this, &QWidget::close);
}

QString SerialMonitorWindow::text() const
{
    return view_->toPlainText();
}

void SerialMonitorWindow::attach(const std::shared_ptr<Board> &board)
{
    board_ = board;
    last_task_ = board->runningTask().task();
    view_->document()->setDefaultFont(board->serialDocument()->defaultFont());

    Board *b = board.get();
    connect(b, &Board::serialTextAppended, this, &SerialMonitorWindow::appendText);
    connect(b, &Board::serialCleared, this, &SerialMonitorWindow::clear);
    connect(b, &Board::statusChanged, this, &SerialMonitorWindow::refreshState);
    connect(b, &Board::interfacesChanged, this, &SerialMonitorWindow::refreshState);
    connect(b, &Board::settingsChanged, this, &SerialMonitorWindow::refreshControls);
    connect(b, &Board::dropped, this, &SerialMonitorWindow::detach);

    // The rate chosen here stays with the device when it comes back as a new Board.
    if (chosen_rate_)
        board->setSerialRate(chosen_rate_);
    const bool generic = board->model() == ORB_MODEL_GENERIC;
    rate_label_->setVisible(generic);
    rate_box_->setVisible(generic);
    int rate = rate_box_->findData(board->serialRate());
    if (rate >= 0)
        rate_box_->setCurrentIndex(rate);

    if (isVisible())
        board->setEnableSerial(true);
    refreshState();
}

void SerialMonitorWindow::detach()
{
    if (!board_)
        return;
    if (state_ != BoardState::MISSING) {
        state_ = BoardState::MISSING;
        appendMarker(tr("Board disconnected"));
    }
    board_->disconnect(this);
    board_.reset();
    refreshControls();
}

void SerialMonitorWindow::boardAdded(Board *board)
{
    if (board_ || board->id() != board_id_)
        return;
    attach(board->shared_from_this());
}

void SerialMonitorWindow::refreshState()
{
    if (!board_)
        return;

    TaskInterface task = board_->runningTask();
    if (task.status() > ORB_TASK_STATUS_READY && task.task() != last_task_.lock()) {
        last_task_ = task.task();
        switch (task.kind()) {
        case ORB_TASK_KIND_UPLOAD:
            appendMarker(tr("Upload"));
            break;
        case ORB_TASK_KIND_RESET:
            appendMarker(tr("Reset"));
            break;
        case ORB_TASK_KIND_REBOOT:
            appendMarker(tr("Reboot"));
            break;
        case ORB_TASK_KIND_OTHER:
        case ORB_TASK_KIND_SEND:
            break;
        }
    }

    BoardState state;
    orb_board_status status = orb_board_get_status(board_->orbBoard());
    if (status != ORB_BOARD_STATUS_ONLINE)
        state = BoardState::MISSING;
    else if (board_->hasCapability(ORB_BOARD_CAPABILITY_SERIAL))
        state = BoardState::RUNNING;
    else
        state = BoardState::BOOTLOADER;

    // A command re-enumerates the board on its way (its marker says so already); other
    // changes get a marker of their own.
    const bool busy = board_->runningTask().status() != ORB_TASK_STATUS_READY;
    if (state != state_ && !busy) {
        if (state == BoardState::MISSING)
            appendMarker(tr("Board disconnected"));
        else if (state_ == BoardState::MISSING)
            appendMarker(tr("Board connected"));
        else if (state == BoardState::BOOTLOADER)
            appendMarker(tr("Board in its bootloader"));
    }
    state_ = state;
    refreshControls();
}

void SerialMonitorWindow::refreshControls()
{
    if (board_)
        view_->setMaximumBlockCount((int)board_->scrollBackLimit());
    const bool open = board_ && board_->serialOpen();
    const bool idle = board_ && board_->runningTask().status() == ORB_TASK_STATUS_READY;

    {
        QSignalBlocker blocker(connected_box_);
        connected_box_->setChecked(board_ && board_->enableSerial());
    }
    connected_box_->setEnabled(board_ != nullptr);
    rate_box_->setEnabled(board_ != nullptr);
    send_button_->setEnabled(open && idle && !input_->text().isEmpty());

    QString state;
    if (!board_ || state_ == BoardState::MISSING)
        state = tr("The board is not connected; the monitor resumes when it is back.");
    else if (state_ == BoardState::BOOTLOADER)
        state = tr("The board is in its bootloader; the monitor resumes when it runs again.");
    else if (!board_->enableSerial())
        state = tr("The serial port is closed.");
    else if (!open)
        state = tr("The board offers no serial channel.");
    else
        state = tr("Receiving.");
    state_label_->setText(state);
}

void SerialMonitorWindow::appendText(const QString &text)
{
    const QString clean = withoutCarriageReturns(text);
    if (!timestamps_) {
        insertText(clean);
        return;
    }
    QString out;
    for (QChar c : clean) {
        if (at_line_start_)
            out += QStringLiteral("[%1] ").arg(timeStamp());
        out += c;
        at_line_start_ = c == QLatin1Char('\n');
    }
    insertText(out);
}

void SerialMonitorWindow::appendMarker(const QString &what)
{
    QString line = QStringLiteral("--- %1 (%2) ---\n").arg(what, timeStamp());
    if (!at_line_start_)
        line.prepend(QLatin1Char('\n'));
    insertText(line);
}

void SerialMonitorWindow::insertText(const QString &text)
{
    if (text.isEmpty())
        return;
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    at_line_start_ = text.endsWith(QLatin1Char('\n'));
    if (follow_)
        scrollToEnd();
}

void SerialMonitorWindow::scrollToEnd()
{
    scrolling_ = true;
    QScrollBar *bar = view_->verticalScrollBar();
    bar->setValue(bar->maximum());
    scrolling_ = false;
}

void SerialMonitorWindow::sendLine()
{
    if (!send_button_->isEnabled())
        return;
    static const char *const endings[] = {"", "\n", "\r", "\r\n"};
    int ending = ending_box_->currentIndex();
    QString line = input_->text();
    if (ending >= 0 && ending < 4)
        line += QLatin1String(endings[ending]);
    board_->startSendSerial(line);
    input_->clear();
}

void SerialMonitorWindow::clear()
{
    view_->clear();
    at_line_start_ = true;
}

void SerialMonitorWindow::setFollow(bool follow)
{
    if (follow == follow_)
        return;
    follow_ = follow;
    {
        QSignalBlocker blocker(follow_box_);
        follow_box_->setChecked(follow);
    }
    if (follow)
        scrollToEnd();
}

void SerialMonitorWindow::setTimestamps(bool timestamps)
{
    timestamps_ = timestamps;
    QSignalBlocker blocker(timestamps_box_);
    timestamps_box_->setChecked(timestamps);
}

void SerialMonitorWindow::saveAs()
{
    const QString title = tr("Save the serial output");
    const QString proposed = QDir::home().filePath(QStringLiteral("%1-serial.txt").arg(board_id_));
    QString path = save_chooser_
                       ? save_chooser_(this, title, proposed)
                       : QFileDialog::getSaveFileName(this, title, proposed,
                                                      tr("Text Files (*.txt);;All Files (*)"));
    if (!path.isEmpty())
        saveTo(path);
}

bool SerialMonitorWindow::saveTo(const QString &path)
{
    QSaveFile file(path);
    const QByteArray bytes = text().toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        orb_log(ORB_LOG_ERROR, "Cannot save the serial output to '%s': %s",
                path.toUtf8().constData(), file.errorString().toUtf8().constData());
        return false;
    }
    return true;
}

void SerialMonitorWindow::showEvent(QShowEvent *ev)
{
    if (board_)
        board_->setEnableSerial(true);
    refreshControls();
    input_->setFocus();
    QWidget::showEvent(ev);
}

void SerialMonitorWindow::closeEvent(QCloseEvent *ev)
{
    if (board_)
        board_->setEnableSerial(false);
    refreshControls();
    QWidget::closeEvent(ev);
}
