// SPDX-License-Identifier: MIT
/* Monitor: board events become Board objects and model rows. */

#include <new>

#include "monitor.h"

namespace
{

// Turns the library's board events into Board objects kept in boards_, whose order is also the row
// order of the item model. The monitor's descriptors trigger refresh(); events reach
// handleEvent(), which adds a board or has it refresh itself, and the signals of each Board update
// or remove its row. The boards share one task pool and one thread for their serial notifiers,
// which start() runs before boards are found and stop() ends before it empties the list.
const uint DEFAULT_MAX_TASKS = 4;
const qulonglong DEFAULT_SERIAL_LOG_SIZE = 20000000;

} // namespace

Monitor::Monitor(QObject *parent) : QAbstractListModel(parent)
{
    // The pool must exist before loadSettings(), which sizes it through refreshPoolSize().
    if (orb_pool_new(&pool_) < 0)
        throw std::bad_alloc();
    loadSettings();
}

Monitor::~Monitor()
{
    stop();
    /* A failed start may have left boards listed and the thread asked to quit. */
    stopSerialThread();
    orb_pool_free(pool_);
    orb_monitor_free(monitor_);
    boards_.clear();
}

void Monitor::loadSettings()
{
    // A missing, non-numeric or zero value converts to 0 and so becomes the default of 4.
    uint max_tasks = db_.get(QStringLiteral("maxTasks")).toUInt();
    max_tasks_ = max_tasks ? max_tasks : DEFAULT_MAX_TASKS;
    refreshPoolSize();
    ignore_generic_ = db_.get(QStringLiteral("ignoreGeneric"), false).toBool();
    serial_by_default_ = db_.get(QStringLiteral("serialByDefault"), true).toBool();
    serial_log_size_ =
        (size_t)db_.get(QStringLiteral("serialLogSize"), DEFAULT_SERIAL_LOG_SIZE).toULongLong();
    serial_log_dir_ = db_.get(QStringLiteral("serialLogDir"), QString()).toString();
    emit settingsChanged();

    // The restart empties the list, so that boards found again pass through handleAddedEvent() and
    // take the new values.
    if (started_) {
        stop();
        start();
    }
}

/* ---- Lifecycle ---- */

bool Monitor::start()
{
    if (started_)
        return true;

    // Created once and kept across stop(), so a later start() does not connect the notifier again.
    // The member is set last: a failed attempt leaves it null and the next start() tries afresh.
    if (!monitor_) {
        orb_monitor *monitor;
        if (orb_monitor_new(&monitor) < 0)
            return false;
        if (orb_monitor_register_callback(monitor, handleEvent, this) < 0) {
            orb_monitor_free(monitor);
            return false;
        }
        orb_descriptor_set set = {};
        orb_monitor_get_descriptors(monitor, &set, 1);
        monitor_notifier_.setDescriptorSet(&set);
        connect(&monitor_notifier_, &DescriptorNotifier::activated, this, &Monitor::refresh);
        monitor_ = monitor;
    }

    /* Boards found by the start may open their serial interfaces, which makes blocking
       calls into the serial thread. */
    serial_thread_.start();

    if (orb_monitor_start(monitor_) < 0) {
        stopSerialThread();
        return false;
    }

    monitor_notifier_.setEnabled(true);
    started_ = true;
    return true;
}

void Monitor::stop()
{
    if (!started_)
        return;

    /* Before the boards go: their socket notifiers live in that thread. */
    stopSerialThread();

    // An empty list would give beginRemoveRows() the invalid last row -1.
    if (!boards_.empty()) {
        beginRemoveRows(QModelIndex(), 0, (int)boards_.size() - 1);
        while (!boards_.empty())
            boards_.pop_back();
        endRemoveRows();
    }

    monitor_notifier_.setEnabled(false);
    orb_monitor_stop(monitor_);
    started_ = false;
}

// Both calls have no effect on a thread that is not running, so this may be repeated. Once wait()
// returns, DescriptorNotifier::execute() makes its changes directly in the calling thread.
void Monitor::stopSerialThread()
{
    serial_thread_.quit();
    serial_thread_.wait();
}

void Monitor::refresh(orb_descriptor)
{
    orb_monitor_refresh(monitor_);
}

/* ---- Board events ---- */

int Monitor::handleEvent(orb_board *board, orb_monitor_event event, void *udata)
{
    Monitor *self = static_cast<Monitor *>(udata);
    switch (event) {
    case ORB_MONITOR_EVENT_ADDED:
        self->handleAddedEvent(board);
        break;
    case ORB_MONITOR_EVENT_CHANGED:
    // Even a dropped board is only told to refresh here; its row goes when the Board emits
    // dropped().
    case ORB_MONITOR_EVENT_DISAPPEARED:
    case ORB_MONITOR_EVENT_DROPPED:
        self->handleChangedEvent(board);
        break;
    }
    return 0;
}

// Rows shift when boards are removed, so they are looked up at each use. Callers must check for
// -1, the answer for a board that is not listed, such as an ignored generic one.
int Monitor::findRow(const orb_board *board) const
{
    for (size_t i = 0; i < boards_.size(); i++) {
        if (boards_[i]->orbBoard() == board)
            return (int)i;
    }
    return -1;
}

int Monitor::findRow(const Board *board) const
{
    for (size_t i = 0; i < boards_.size(); i++) {
        if (boards_[i].get() == board)
            return (int)i;
    }
    return -1;
}

void Monitor::handleAddedEvent(orb_board *board)
{
    if (ignore_generic_ && orb_board_get_model(board) == ORB_MODEL_GENERIC)
        return;
    // setIgnoreGeneric() lists the library's boards through this same path, so one that already
    // has a row must not be added twice.
    if (findRow(board) >= 0)
        return;

    auto b = std::make_shared<Board>(board);
    // The store is attached before loadSettings() so that the board's own values can be read.
    // Without a store, reads give defaults and writes are dropped.
    if (b->hasCapability(ORB_BOARD_CAPABILITY_UNIQUE))
        configureBoardDatabase(*b);
    b->setSerialLogDir(serial_log_dir_);
    b->loadSettings(this);
    b->setPool(pool_);
    b->serialNotifier()->moveToThread(&serial_thread_);

    /* Handlers find the row of the Board object itself, so that a board no longer listed
       never touches another row. */
    Board *raw = b.get();
    // Captures the plain pointer: a shared one, held by the board's own connection, would keep the
    // board alive for good.
    auto refresh_row = [this, raw]() {
        int row = findRow(raw);
        if (row >= 0)
            refreshBoardItem(row);
    };
    connect(raw, &Board::infoChanged, this, refresh_row);
    connect(raw, &Board::statusChanged, this, refresh_row);
    connect(raw, &Board::progressChanged, this, refresh_row);
    // A board that waits for its button lends its worker to the others.
    connect(raw, &Board::phaseChanged, this, &Monitor::refreshPoolSize);
    connect(raw, &Board::statusChanged, this, &Monitor::refreshPoolSize);
    connect(raw, &Board::interfacesChanged, this, [this, raw]() {
        int row = findRow(raw);
        if (row < 0)
            return;
        // The capability may appear only once the interfaces change. The test for a missing store
        // keeps later changes from loading the settings again.
        if (db_.database() && !raw->database().database() &&
            raw->hasCapability(ORB_BOARD_CAPABILITY_UNIQUE)) {
            configureBoardDatabase(*raw);
            raw->loadSettings(this);
        }
        refreshBoardItem(row);
    });
    connect(raw, &Board::dropped, this, [this, raw]() {
        int row = findRow(raw);
        if (row >= 0)
            removeBoardItem(row);
    });

    // New boards go at the end: with 3 listed, the new row is 3. boardAdded() follows
    // endInsertRows(), so its receivers already find the board in the model.
    int row = (int)boards_.size();
    beginInsertRows(QModelIndex(), row, row);
    boards_.push_back(b);
    endInsertRows();

    emit boardAdded(raw);
}

void Monitor::handleChangedEvent(orb_board *board)
{
    int row = findRow(board);
    if (row < 0)
        return;
    /* refreshBoard() may drop it from the list. */
    std::shared_ptr<Board> keep = boards_[(size_t)row];
    keep->refreshBoard();
}

void Monitor::configureBoardDatabase(Board &board)
{
    // Keys are grouped by board id: on an ungrouped store, enableSerial of a board with id "b7"
    // becomes "b7/enableSerial".
    board.setDatabase(db_.subDatabase(board.id()));
    board.setCache(cache_.subDatabase(board.id()));
}

void Monitor::removeBoardItem(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    // This can run inside the board's own dropped() signal, so a reference is held until the row
    // removal is complete.
    std::shared_ptr<Board> board = boards_[(size_t)row];
    boards_.erase(boards_.begin() + row);
    endRemoveRows();
}

void Monitor::refreshBoardItem(int row)
{
    /* Every column shows board state (status, identity), so the whole row changes. */
    emit dataChanged(index(row, 0), index(row, COLUMN_COUNT - 1));
}

/* ---- Boards ---- */

std::shared_ptr<Board> Monitor::board(uint index) const
{
    if (index >= boards_.size())
        return nullptr;
    return boards_[index];
}

std::vector<std::shared_ptr<Board>> Monitor::find(std::function<bool(Board &board)> filter) const
{
    // Checked up front so that an empty filter throws even when no board is listed.
    if (!filter)
        throw std::bad_function_call();
    std::vector<std::shared_ptr<Board>> found;
    for (const auto &board : boards_) {
        if (filter(*board))
            found.push_back(board);
    }
    return found;
}

std::shared_ptr<Board> Monitor::boardFromModel(const QAbstractItemModel *model,
                                               const QModelIndex &index)
{
    // Asking through the role also works for a proxy model that passes BoardRole on. The variant
    // carries a plain pointer; shared_from_this() turns it into an owning handle.
    QVariant value = model->data(index, BoardRole);
    Board *board = value.value<Board *>();
    if (!board)
        return nullptr;
    return board->shared_from_this();
}

/* ---- Settings ---- */

uint Monitor::maxTasks() const
{
    return max_tasks_;
}

void Monitor::refreshPoolSize()
{
    /* A task that waits for the user to press a board's button may wait for long: it does
       not count against the limit, so that the boards that need nobody go on. */
    uint waiting = 0;
    for (const auto &board : boards_) {
        if (board->runningTask().phase() == ORB_TASK_PHASE_WAITING_BUTTON)
            waiting++;
    }
    // With a limit of 4 and one board waiting, the pool gets 5 threads, and 4 again once the wait
    // is over.
    const uint size = max_tasks_ + waiting;
    if (size != orb_pool_get_max_threads(pool_))
        orb_pool_set_max_threads(pool_, size);
}

void Monitor::setMaxTasks(uint max_tasks)
{
    /* A pool without workers would leave every task pending forever: 0 means the default,
       as it does when the setting is read back. */
    uint effective = max_tasks ? max_tasks : DEFAULT_MAX_TASKS;
    if (effective == max_tasks_)
        return;
    max_tasks_ = effective;
    refreshPoolSize();
    // Stores the value as given: going from 8 to 0 sets the limit to 4 and stores 0, which
    // loadSettings() turns into 4 again.
    db_.put(QStringLiteral("maxTasks"), max_tasks);
    emit settingsChanged();
}

void Monitor::setIgnoreGeneric(bool ignore_generic)
{
    if (ignore_generic == ignore_generic_)
        return;
    // Set before the boards are listed below, because handleAddedEvent() tests it.
    ignore_generic_ = ignore_generic;

    if (ignore_generic) {
        for (size_t i = 0; i < boards_.size();) {
            if (boards_[i]->model() == ORB_MODEL_GENERIC) {
                /* Its socket notifiers must go in the serial thread, before the board. */
                boards_[i]->closeSerialInterface();
                // The next board moves into row i, so i advances only when nothing is removed.
                removeBoardItem((int)i);
            } else {
                i++;
            }
        }
    } else if (monitor_) {
        orb_monitor_list(monitor_, handleEvent, this);
    }

    db_.put(QStringLiteral("ignoreGeneric"), ignore_generic);
    emit settingsChanged();
}

void Monitor::setSerialByDefault(bool default_serial)
{
    if (default_serial == serial_by_default_)
        return;
    serial_by_default_ = default_serial;

    for (const auto &board : boards_) {
        /* The default only ever applies to boards of a known model. */
        if (board->model() == ORB_MODEL_GENERIC)
            continue;
        DatabaseInterface db = board->database();
        // A value stored for the board itself wins over the default. A board without a store gives
        // an invalid value here and so follows the default.
        if (db.get(QStringLiteral("enableSerial")).isValid())
            continue;
        board->setEnableSerial(default_serial, true);
        // Leaves no stored value of the board's own, so it goes on following later changes of the
        // default.
        db.remove(QStringLiteral("enableSerial"));
    }

    db_.put(QStringLiteral("serialByDefault"), default_serial);
    emit settingsChanged();
}

void Monitor::setSerialLogSize(size_t default_size)
{
    if (default_size == serial_log_size_)
        return;
    serial_log_size_ = default_size;

    for (const auto &board : boards_) {
        DatabaseInterface db = board->database();
        if (db.get(QStringLiteral("serialLogSize")).isValid())
            continue;
        board->setSerialLogSize(default_size);
        board->updateSerialLogState(false);
        db.remove(QStringLiteral("serialLogSize"));
    }

    db_.put(QStringLiteral("serialLogSize"), (qulonglong)default_size);
    emit settingsChanged();
}

void Monitor::setSerialLogDir(const QString &dir)
{
    if (dir == serial_log_dir_)
        return;
    serial_log_dir_ = dir;

    // No board-level value is consulted: each listed board takes the new directory.
    for (const auto &board : boards_) {
        board->setSerialLogDir(dir);
        board->updateSerialLogState(true);
        emit board->settingsChanged();
    }

    db_.put(QStringLiteral("serialLogDir"), dir);
    emit settingsChanged();
}

/* ---- Item model ---- */

int Monitor::rowCount(const QModelIndex &) const
{
    return (int)boards_.size();
}

int Monitor::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

QVariant Monitor::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // Column 1, the model name in data(), has no title and gets the empty value.
    switch (section) {
    case 0:
        return tr("Board");
    case 2:
        return tr("Status");
    case 3:
        return tr("Identity");
    case 4:
        return tr("Location");
    case 5:
        return tr("Serial Number");
    case 6:
        return tr("Description");
    }
    return QVariant();
}

QVariant Monitor::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || (size_t)index.row() >= boards_.size())
        return QVariant();
    Board *board = boards_[(size_t)index.row()].get();

    // Answered before the column is looked at, so boardFromModel() works with an index in any
    // column.
    if (role == BoardRole)
        return QVariant::fromValue(board);

    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case 0:
            return board->tag();
        case 1:
            return board->modelName();
        case 2:
            return board->statusText();
        case 3:
            return board->id();
        case 4:
            return board->location();
        case 5:
            return board->serialNumber();
        case 6:
            return board->description();
        }
        return QVariant();
    }

    if (index.column() == 0) {
        switch (role) {
        case Qt::DecorationRole:
            return board->statusIcon();
        case Qt::EditRole:
            return board->tag();
        case Qt::ToolTipRole:
            // All five texts go into one arg() call, so a "%1" inside a serial number is not taken
            // for a marker.
            return tr("%1\n+ Location: %2\n+ Serial Number: %3\n+ Status: %4\n+ Capabilities: %5")
                .arg(board->modelName(), board->location(), board->serialNumber(),
                     board->statusText(),
                     Board::makeCapabilityString(board->capabilities(), tr("(none)")));
        }
    }
    return QVariant();
}

Qt::ItemFlags Monitor::flags(const QModelIndex &) const
{
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
}

bool Monitor::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // False tells the view that the edit was refused: another role, or a row that is not listed.
    if (role != Qt::EditRole || !index.isValid() || index.row() < 0 ||
        (size_t)index.row() >= boards_.size())
        return false;
    boards_[(size_t)index.row()]->setTag(value.toString());
    return true;
}
