// SPDX-License-Identifier: MIT
#include "serial_monitor_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "serial_text_view.h"

namespace
{

// Shows a board's serial output in a window and sends typed lines back. A follower's descriptors
// wake processFollower(); its data is decoded, passes through appendText() and insertText() into
// pending_, and reaches lines_ and the view in flushPending(). attach() and detach() exchange the
// board while the window, its text and board_id_ stay, so boardAdded() can take up the same device
// again. want_connected_ holds what the user asked for and connected_ what the follower last
// reported. Board signals lead to refreshState(), which adds markers, and on to refreshControls(),
// which derives the state of the controls.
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

/* The board setting that keeps the monitor's font size (0 or absent: the system's). */
const QString FONT_SIZE_KEY = QStringLiteral("serialFontSize");

} // namespace

SerialMonitorWindow::SerialMonitorWindow(Monitor *monitor, const std::shared_ptr<Board> &board,
                                         QWidget *parent)
    : QWidget(parent, Qt::Window), monitor_(monitor), board_id_(board->id())
{
    setObjectName(QStringLiteral("SerialMonitorWindow"));
    // An open monitor does not keep the program running once its last other window has closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    buildForm();
    resize(560, 340);

    // Single shot: the first piece of text starts it, and all that arrives within the interval
    // goes to the view in one update.
    append_timer_.setSingleShot(true);
    append_timer_.setInterval(APPEND_INTERVAL_MS);
    connect(&append_timer_, &QTimer::timeout, this, &SerialMonitorWindow::flushPending);

    connect(monitor_, &Monitor::boardAdded, this, &SerialMonitorWindow::boardAdded);
    // A board can leave the list without being dropped (generic devices hidden again).
    connect(monitor_, &QAbstractItemModel::rowsRemoved, this, [this]() {
        // Compares addresses, not ids: another Board object with the same id is not the one held
        // here.
        if (board_ && monitor_->find([this](Board &b) { return &b == board_.get(); }).empty())
            detach();
    });
    // Comes last because it sets widgets that buildForm() creates.
    attach(board);
}

SerialMonitorWindow::~SerialMonitorWindow()
{
    // follower_ is a plain pointer, so it has to be freed here.
    stopFollowing();
    // The base destructor would cut the connections too, but only after the members that the slots
    // use are gone.
    if (board_)
        board_->disconnect(this);
}

void SerialMonitorWindow::buildForm()
{
    // The view is given the address of lines_, so each change to the store is followed by
    // storeChanged().
    view_ = new SerialTextView(&lines_, this);
    view_->setObjectName(QStringLiteral("serialText"));
    view_->setAccessibleName(tr("Serial output"));
    // Size 0 is the system's size; attach() applies a stored one later.
    applyFont(0);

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
    // Checked before toggled is connected below, so that setFollow() does not run during
    // construction.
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
    // The order has to match endings[] in sendLine(), which uses the current index: entry 3
    // appends both CR and LF.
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
    notice_label_ = new QLabel(this);
    notice_label_->setObjectName(QStringLiteral("serialNoticeLabel"));
    // It names files: a name is shown as it is, never read as markup.
    notice_label_->setTextFormat(Qt::PlainText);
    notice_label_->setWordWrap(true);
    notice_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_label_->hide();
    buildFindBar();

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(options);
    layout->addWidget(find_bar_);
    layout->addWidget(view_, 1);
    layout->addLayout(send_row);
    layout->addWidget(state_label_);
    layout->addWidget(notice_label_);

    // Tab goes through the send row and the text first, then through the options, although these
    // stand at the top.
    setTabOrder(input_, ending_box_);
    setTabOrder(ending_box_, send_button_);
    setTabOrder(send_button_, view_);
    setTabOrder(view_, connected_box_);
    setTabOrder(connected_box_, rate_box_);
    setTabOrder(rate_box_, timestamps_box_);
    setTabOrder(timestamps_box_, follow_box_);
    setTabOrder(follow_box_, clear_button_);
    setTabOrder(clear_button_, save_button_);

    // Runs for the user's clicks only, since refreshControls() blocks the signal when it sets the
    // box. The wish is kept even when no follower can be opened.
    connect(connected_box_, &QCheckBox::toggled, this, [this](bool on) {
        want_connected_ = on;
        if (on)
            startFollowing();
        else
            stopFollowing();
        refreshControls();
    });
    // Uses activated, which Qt emits for a choice by the user, so that setCurrentIndex() in
    // attach() does not count as a chosen rate.
    connect(rate_box_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        chosen_rate_ = rate_box_->itemData(index).toUInt();
        if (board_)
            board_->setSerialRate(chosen_rate_);
        // A follower that is already open has to be told; a later one gets chosen_rate_ in
        // startFollowing().
        if (follower_)
            orb_serial_follower_set_rate(follower_, chosen_rate_);
    });
    connect(&follower_notifier_, &DescriptorNotifier::activated, this,
            &SerialMonitorWindow::processFollower);
    connect(timestamps_box_, &QCheckBox::toggled, this, &SerialMonitorWindow::setTimestamps);
    connect(follow_box_, &QCheckBox::toggled, this, &SerialMonitorWindow::setFollow);
    connect(clear_button_, &QPushButton::clicked, this, &SerialMonitorWindow::clear);
    connect(save_button_, &QPushButton::clicked, this, &SerialMonitorWindow::saveAs);
    connect(send_button_, &QPushButton::clicked, this, &SerialMonitorWindow::sendLine);
    connect(input_, &QLineEdit::returnPressed, this, &SerialMonitorWindow::sendLine);
    // The Send button depends on the input being non-empty, so it is worked out again after each
    // edit.
    connect(input_, &QLineEdit::textChanged, this, &SerialMonitorWindow::refreshControls);

    // The user scrolling up pauses the view; scrolling back to the bottom follows again.
    connect(view_, &SerialTextView::scrolledByUser, this, &SerialMonitorWindow::setFollow);

    auto *close_shortcut = new QShortcut(QKeySequence::Close, this);
    connect(close_shortcut, &QShortcut::activated, this, &QWidget::close);
    // The number is the change in points, and 0 returns to the system's size. Ctrl+= zooms in
    // without Shift on keyboards where + shares that key.
    const std::pair<QKeySequence, int> zooms[] = {{QKeySequence::ZoomIn, 1},
                                                  {QKeySequence(QStringLiteral("Ctrl+=")), 1},
                                                  {QKeySequence::ZoomOut, -1},
                                                  {QKeySequence(QStringLiteral("Ctrl+0")), 0}};
    for (const auto &[keys, steps] : zooms) {
        auto *shortcut = new QShortcut(keys, this);
        // The capture is spelled as an initializer because C++17 does not let a lambda capture a
        // structured binding by name.
        connect(shortcut, &QShortcut::activated, this, [this, steps = steps]() { zoom(steps); });
    }
}

void SerialMonitorWindow::buildFindBar()
{
    // Parent of all the find widgets, so hiding it hides them together.
    find_bar_ = new QWidget(this);
    find_bar_->setObjectName(QStringLiteral("serialFindBar"));
    find_input_ = new QLineEdit(find_bar_);
    find_input_->setObjectName(QStringLiteral("serialFindInput"));
    find_input_->setAccessibleName(tr("Find"));
    find_input_->setPlaceholderText(tr("Text to find"));
    // The filter sees Escape and Shift+Return before the line edit does.
    find_input_->installEventFilter(this);
    auto *label = new QLabel(tr("F&ind:"), find_bar_);
    label->setBuddy(find_input_);
    auto *previous = new QPushButton(tr("&Previous"), find_bar_);
    previous->setObjectName(QStringLiteral("serialFindPreviousButton"));
    auto *next = new QPushButton(tr("&Next"), find_bar_);
    next->setObjectName(QStringLiteral("serialFindNextButton"));
    find_state_ = new QLabel(find_bar_);
    find_state_->setObjectName(QStringLiteral("serialFindState"));
    auto *close = new QToolButton(find_bar_);
    close->setText(tr("Close"));
    close->setAccessibleName(tr("Close the find bar"));

    auto *row = new QHBoxLayout(find_bar_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label);
    row->addWidget(find_input_, 1);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(find_state_);
    row->addWidget(close);
    find_bar_->hide();

    connect(find_input_, &QLineEdit::returnPressed, this, [this]() { findNext(false); });
    connect(next, &QPushButton::clicked, this, [this]() { findNext(false); });
    connect(previous, &QPushButton::clicked, this, [this]() { findNext(true); });
    // A "Not found" no longer applies once the text is edited. textEdited is not emitted for
    // changes made by the program.
    connect(find_input_, &QLineEdit::textEdited, find_state_, &QLabel::clear);
    connect(close, &QToolButton::clicked, this, [this]() {
        find_bar_->hide();
        view_->setFocus();
    });

    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &SerialMonitorWindow::showFind);
    auto *find_next = new QShortcut(QKeySequence::FindNext, this);
    connect(find_next, &QShortcut::activated, this, [this]() { findNext(false); });
    auto *find_previous = new QShortcut(QKeySequence::FindPrevious, this);
    connect(find_previous, &QShortcut::activated, this, [this]() { findNext(true); });
}

bool SerialMonitorWindow::eventFilter(QObject *watched, QEvent *ev)
{
    if (watched == find_input_ && ev->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(ev);
        if (key->key() == Qt::Key_Escape) {
            find_bar_->hide();
            view_->setFocus();
            return true;
        }
        // Has to be consumed: the line edit emits returnPressed for Shift+Return as well, and a
        // forward search would follow the backward one.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & Qt::ShiftModifier)) {
            findNext(true);
            return true;
        }
    }
    return QWidget::eventFilter(watched, ev);
}

void SerialMonitorWindow::showFind()
{
    find_bar_->show();
    find_input_->setFocus();
    // Typing then replaces the previous search text.
    find_input_->selectAll();
}

bool SerialMonitorWindow::findNext(bool backward)
{
    const QString wanted = find_input_->text();
    // Find Next before any search opens the bar instead of reporting a miss.
    if (wanted.isEmpty()) {
        showFind();
        return false;
    }
    // Text still waiting for the timer is searched too.
    flushPending();
    if (!view_->find(wanted, backward)) {
        find_state_->setText(tr("Not found"));
        return false;
    }
    find_state_->clear();
    // The match stays in view while more lines arrive.
    setFollow(false);
    return true;
}

int SerialMonitorWindow::fontSize() const
{
    // Read from the view rather than from font_size_, which is 0 while the system's size is in
    // use, so that zoom() has a real size to start from.
    return view_->font().pointSize();
}

void SerialMonitorWindow::applyFont(int size)
{
    // Starts from the system font on each call, so size 0 undoes an earlier zoom.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A platform without a fixed-width system font (offscreen, some minimal desktops) gives
    // its general one: ask the font matcher for a monospace one instead.
    if (!QFontInfo(font).fixedPitch()) {
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        if (!QFontInfo(font).fixedPitch())
            font.setStyleHint(QFont::TypeWriter);
    }
    if (size > 0)
        font.setPointSize(size);
    view_->setFont(font);
}

void SerialMonitorWindow::zoom(int steps)
{
    // With 10 points shown, one step in gives 11, held within the limits. Steps of 0 give 0, which
    // stands for the system's size.
    font_size_ = steps ? std::clamp(fontSize() + steps, MIN_FONT_SIZE, MAX_FONT_SIZE) : 0;
    applyFont(font_size_);
    // The size is kept with the board. Without a board it holds for this window only, as attach()
    // does not store it later.
    if (board_) {
        if (font_size_)
            board_->database().put(FONT_SIZE_KEY, font_size_);
        else
            board_->database().remove(FONT_SIZE_KEY);
    }
}

void SerialMonitorWindow::refreshTitle()
{
    if (!board_)
        return;
    const QString title = tr("%1 %2 - Serial").arg(board_->description(), board_->serialNumber());
    setWindowTitle(title);
    setAccessibleName(title);
}

QString SerialMonitorWindow::text() const
{
    // Leaves out what is still in pending_; saveTo() flushes first for that reason.
    return lines_.text();
}

void SerialMonitorWindow::attach(const std::shared_ptr<Board> &board)
{
    board_ = board;
    // A task already under way when the board is attached counts as seen, so refreshState() adds
    // no marker for it.
    last_task_ = board->runningTask().task();
    refreshTitle();
    const int stored_size = board->database().get(FONT_SIZE_KEY, 0).toInt();
    // A size out of range is ignored, and one already in use in this window wins over the stored
    // one.
    if (stored_size >= MIN_FONT_SIZE && stored_size <= MAX_FONT_SIZE && !font_size_) {
        font_size_ = stored_size;
        applyFont(font_size_);
    }

    // detach() cuts these connections as a group, so attaching again does not double them.
    Board *b = board.get();
    connect(b, &Board::serialCleared, this, &SerialMonitorWindow::clear);
    connect(b, &Board::statusChanged, this, &SerialMonitorWindow::refreshState);
    connect(b, &Board::interfacesChanged, this, &SerialMonitorWindow::refreshState);
    connect(b, &Board::settingsChanged, this, &SerialMonitorWindow::refreshControls);
    connect(b, &Board::dropped, this, &SerialMonitorWindow::detach);
    connect(b, &Board::infoChanged, this, &SerialMonitorWindow::refreshTitle);

    // The rate chosen here stays with the device when it comes back as a new Board.
    if (chosen_rate_)
        board->setSerialRate(chosen_rate_);
    // The rate controls are shown for generic serial devices only.
    const bool generic = board->model() == ORB_MODEL_GENERIC;
    rate_label_->setVisible(generic);
    rate_box_->setVisible(generic);
    // Looks up the item data: 9600 is found at index 4. A rate that is not listed gives -1, and
    // the box keeps its entry.
    int rate = rate_box_->findData(board->serialRate());
    if (rate >= 0)
        rate_box_->setCurrentIndex(rate);

    // While the window is hidden the port stays closed; showEvent() opens it.
    if (isVisible() && want_connected_)
        startFollowing();
    refreshState();
}

void SerialMonitorWindow::startFollowing()
{
    // An open follower is kept, so showEvent(), attach() and the check box can call this without
    // knowing the state. That includes a follower that stayed open across detach().
    if (follower_ || !board_)
        return;
    const unsigned int rate = chosen_rate_ ? chosen_rate_ : board_->serialRate();
    // On failure want_connected_ stays set, so the next show or attach tries again.
    if (orb_serial_follower_new(board_->orbBoard(), 0, rate, &follower_) < 0) {
        // The library has said why.
        follower_ = nullptr;
        return;
    }
    // A new decoder drops any half character left from an earlier follower. It has to exist before
    // processFollower(), which decodes through it.
    decoder_.reset(board_->serialCodec()->makeDecoder());
    orb_descriptor_set set = {};
    orb_serial_follower_get_descriptors(follower_, &set, 1);
    follower_notifier_.setDescriptorSet(&set);
    // The interface may be open already; its event waits behind the descriptor.
    processFollower();
}

void SerialMonitorWindow::stopFollowing()
{
    if (!follower_)
        return;
    // The notifier watches the follower's descriptors, so it lets go of them before the follower
    // is freed.
    follower_notifier_.clear();
    orb_serial_follower_free(follower_);
    follower_ = nullptr;
    // Set by hand, since events arrive only through processFollower() and none comes from here.
    connected_ = false;
}

void SerialMonitorWindow::processFollower()
{
    if (!follower_)
        return;
    // Captures nothing, so that it converts to the plain function pointer the library takes; the
    // window travels in udata.
    auto deliver = [](orb_serial_follower *, const orb_serial_event *event, void *udata) {
        auto *self = static_cast<SerialMonitorWindow *>(udata);
        switch (event->type) {
        case ORB_SERIAL_EVENT_DATA:
            // The decoder keeps an incomplete character between events: with UTF-8, a two-byte
            // letter split over two events still comes out as one.
            self->appendText(self->decoder_->toUnicode(event->data, (int)event->size));
            break;
        case ORB_SERIAL_EVENT_CONNECTED:
        case ORB_SERIAL_EVENT_DISCONNECTED:
            self->connected_ = event->type == ORB_SERIAL_EVENT_CONNECTED;
            self->refreshControls();
            break;
        }
        return 0;
    };
    orb_serial_follower_process(follower_, deliver, this);
}

void SerialMonitorWindow::detach()
{
    if (!board_)
        return;
    // refreshState() may have noticed the loss already, and then no second marker is added.
    if (state_ != BoardState::MISSING) {
        state_ = BoardState::MISSING;
        appendMarker(tr("Board disconnected"));
    }
    // Disconnected before the reference is given up, which may be the last one.
    board_->disconnect(this);
    board_.reset();
    refreshControls();
}

void SerialMonitorWindow::boardAdded(Board *board)
{
    // Takes a board only while none is attached, and only the device this window was opened for.
    if (board_ || board->id() != board_id_)
        return;
    // The signal carries a plain pointer; this obtains shared ownership from it.
    attach(board->shared_from_this());
}

void SerialMonitorWindow::refreshState()
{
    if (!board_)
        return;

    TaskInterface task = board_->runningTask();
    // Several status changes can belong to one task, and comparing with the last task gives it a
    // single marker. last_task_ is weak and does not keep a finished task alive.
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
        // Sends and other tasks are remembered but leave no marker in the text.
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
    // At most one marker per change. Going from the bootloader to a running program matches no
    // branch and adds none.
    if (state != state_ && !busy) {
        if (state == BoardState::MISSING)
            appendMarker(tr("Board disconnected"));
        else if (state_ == BoardState::MISSING)
            appendMarker(tr("Board connected"));
        else if (state == BoardState::BOOTLOADER)
            appendMarker(tr("Board in its bootloader"));
    }
    // Stored even while a command runs, so a change during an upload is not announced afterwards.
    state_ = state;
    refreshControls();
}

void SerialMonitorWindow::refreshControls()
{
    // Settings changes arrive here, so a new scroll-back limit takes effect at once. The byte
    // limit is passed back unchanged.
    if (board_ && board_->scrollBackLimit() != lines_.maxLines()) {
        lines_.setLimits(board_->scrollBackLimit(), lines_.maxBytes());
        view_->storeChanged();
    }
    const bool open = board_ && connected_;
    const bool idle = board_ && board_->runningTask().status() == ORB_TASK_STATUS_READY;

    {
        // Without the blocker, setting the box would run its toggled slot, which starts or stops
        // the follower and calls this method again.
        QSignalBlocker blocker(connected_box_);
        connected_box_->setChecked(want_connected_);
    }
    connected_box_->setEnabled(board_ != nullptr);
    rate_box_->setEnabled(board_ != nullptr);
    // Needs an open port, no running command and some text. sendLine() relies on this result.
    send_button_->setEnabled(open && idle && !input_->text().isEmpty());

    QString state;
    // The first match wins: a missing board is reported even when the user has also closed the
    // port.
    if (!board_ || state_ == BoardState::MISSING)
        state = tr("The board is not connected; the monitor resumes when it is back.");
    else if (state_ == BoardState::BOOTLOADER)
        state = tr("The board is in its bootloader; the monitor resumes when it runs again.");
    else if (!want_connected_)
        state = tr("The serial port is closed.");
    else if (!open)
        state = tr("The board offers no serial channel.");
    else
        state = tr("Receiving.");
    state_label_->setText(state);
}

void SerialMonitorWindow::appendText(const QString &text)
{
    // With the CRs gone, LF is the only line end that the code below has to look for.
    const QString clean = withoutCarriageReturns(text);
    if (!timestamps_) {
        insertText(clean);
        return;
    }
    QString out;
    // The stamp goes before the first character of a line, and at_line_start_ carries over between
    // calls: "ab", LF, "cd" and then "e" gives stamps before "ab" and "cd", none before "e". An
    // empty line gets one as well.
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
    // A marker has a line of its own: after "temp=2" without a line end, a line break is put
    // first.
    if (!at_line_start_)
        line.prepend(QLatin1Char('\n'));
    insertText(line);
    // Markers are rare and tell of a change the user waits to see: shown at once.
    flushPending();
}

void SerialMonitorWindow::insertText(const QString &text)
{
    // Empty text must not reach the test below, which would clear at_line_start_. A chunk holding
    // only a CR is empty by now.
    if (text.isEmpty())
        return;
    pending_ += text;
    at_line_start_ = text.endsWith(QLatin1Char('\n'));
    // A running timer is not restarted, so a steady stream cannot put off the update.
    if (!append_timer_.isActive())
        append_timer_.start();
}

void SerialMonitorWindow::flushPending()
{
    // Other methods call this directly, and the timer must not fire again for text already shown.
    append_timer_.stop();
    if (pending_.isEmpty())
        return;
    lines_.append(pending_);
    pending_.clear();
    view_->storeChanged();
    // While paused, the text is stored but the view does not move.
    if (follow_)
        view_->scrollToEnd();
}

void SerialMonitorWindow::sendLine()
{
    // Return in the input comes here even when the button is disabled. An enabled button also
    // means that board_ is set.
    if (!send_button_->isEnabled())
        return;
    static const char *const endings[] = {"", "\n", "\r", "\r\n"};
    int ending = ending_box_->currentIndex();
    QString line = input_->text();
    // The index is -1 when the box has no current entry; the line is then sent without an ending.
    if (ending >= 0 && ending < 4)
        line += QLatin1String(endings[ending]);
    board_->startSendSerial(line);
    // Also disables Send, through textChanged and refreshControls().
    input_->clear();
}

void SerialMonitorWindow::clear()
{
    // Text still waiting is dropped too, or it would appear in the emptied view when the timer
    // fires.
    append_timer_.stop();
    pending_.clear();
    lines_.clear();
    view_->storeChanged();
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
    // Goes to the end now instead of at the next piece of output.
    if (follow)
        view_->scrollToEnd();
}

void SerialMonitorWindow::setTimestamps(bool timestamps)
{
    // at_line_start_ is left alone, so stamps switched on in the middle of a line begin with the
    // next line.
    timestamps_ = timestamps;
    QSignalBlocker blocker(timestamps_box_);
    timestamps_box_->setChecked(timestamps);
}

void SerialMonitorWindow::saveAs()
{
    const QString title = tr("Save the serial output");
    const QString proposed = QDir::home().filePath(QStringLiteral("%1-serial.txt").arg(board_id_));
    // A chooser that has been set takes the place of the file dialog. An empty path means that
    // nothing was chosen.
    QString path = save_chooser_
                       ? save_chooser_(this, title, proposed)
                       : QFileDialog::getSaveFileName(this, title, proposed,
                                                      tr("Text Files (*.txt);;All Files (*)"));
    if (!path.isEmpty())
        saveTo(path);
}

bool SerialMonitorWindow::saveTo(const QString &path)
{
    // Logs the reason, shows it in the window and returns false, so that each failure can end with
    // one return.
    auto refuse = [&](const QString &why) {
        orb_log(ORB_LOG_ERROR, "Cannot save the serial output to '%s': %s",
                path.toUtf8().constData(), why.toUtf8().constData());
        showNotice(tr("Cannot save the serial output to '%1': %2").arg(path, why));
        return false;
    };
    // The file is written beside the target and renamed over it: whatever has the name is
    // replaced, so only a regular file may have it (a FIFO or a device stays as it is).
    const QFileInfo target(path);
    // exists() follows links and is false for one whose target is missing, so isSymLink() catches
    // that case. A link to a regular file passes.
    if ((target.exists() || target.isSymLink()) && !target.isFile())
        return refuse(target.isDir() ? tr("it is a folder") : tr("it is not a regular file"));

    flushPending();
    QSaveFile file(path);
    const QByteArray bytes = text().toUtf8();
    // Compares bytes, not characters, so a short write counts as a failure. Unless commit()
    // succeeds, QSaveFile leaves the existing target as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return refuse(file.errorString());
    showNotice(tr("Saved to '%1'.").arg(path));
    return true;
}

void SerialMonitorWindow::showNotice(const QString &text)
{
    notice_label_->setText(text);
    notice_label_->show();
}

void SerialMonitorWindow::showEvent(QShowEvent *ev)
{
    // Opens the port again after a close, unless the user had switched it off.
    if (want_connected_)
        startFollowing();
    refreshControls();
    input_->setFocus();
    QWidget::showEvent(ev);
}

void SerialMonitorWindow::closeEvent(QCloseEvent *ev)
{
    // Closing gives up the port but leaves want_connected_ set, so the next show reconnects.
    stopFollowing();
    refreshControls();
    QWidget::closeEvent(ev);
}
