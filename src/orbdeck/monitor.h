// SPDX-License-Identifier: MIT
/*
 * Monitor: the live list of boards and the Qt item model that shows it.
 *
 * It owns the board library's monitor and thread pool, watches the monitor's descriptors
 * in the GUI thread's event loop, turns board events into Board objects and rows, owns the
 * serial thread in which every board reads its serial interface, and holds the settings
 * that apply to all boards. Everything here runs on the GUI thread.
 *
 * Model layout: one row per board (in the order added), seven columns: tag, model name,
 * status, identity, location, serial number, description. Column 0 also gives the status
 * icon (decoration), the tag (edit) and a tool tip; every column answers BoardRole with
 * the Board pointer.
 */

#ifndef ORBDECK_MONITOR_H
#define ORBDECK_MONITOR_H

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QThread>

#include <liborb/board.h>

#include "board.h"
#include "database.h"
#include "descriptor_notifier.h"

class Monitor : public QAbstractListModel
{
    Q_OBJECT

public:
    /* Role under which every column gives the row's Board* (wrapped in a QVariant). */
    enum { BoardRole = Qt::UserRole + 1 };
    enum { COLUMN_COUNT = 7 };
    /* Worker limit when "maxTasks" is absent or 0. */
    enum : uint { DEFAULT_MAX_TASKS_VALUE = 4 };

    /* Creates the thread pool (std::bad_alloc when that fails) and reads the settings. */
    explicit Monitor(QObject *parent = nullptr);
    /* stop(), frees the pool and then the library monitor. */
    ~Monitor() override;

    /* ---- Settings groups ---- */

    DatabaseInterface database() const { return db_; }
    void setDatabase(DatabaseInterface db) { db_ = db; }
    DatabaseInterface cache() const { return cache_; }
    void setCache(DatabaseInterface cache) { cache_ = cache; }
    /* Reads every setting from the settings group (restarting a started model). */
    void loadSettings();

    /* ---- Lifecycle ---- */

    /* Starts the serial thread and the board monitor, listing the boards present. False on
     * failure (the library's message is left as orb_error_last_message()). */
    bool start();
    /* Stops the serial thread, removes every row and stops the board monitor. */
    void stop();
    bool isStarted() const { return started_; }
    /* The thread in which the boards' serial notifiers live. */
    QThread *serialThread() { return &serial_thread_; }
    orb_pool *pool() const { return pool_; }

    /* ---- Boards ---- */

    std::vector<std::shared_ptr<Board>> boards() const { return boards_; }
    /* The board of row @index, or empty when @index is not below boardCount(). */
    std::shared_ptr<Board> board(uint index) const;
    uint boardCount() const { return (uint)boards_.size(); }
    /* The boards for which @filter is true, in list order; an empty filter raises
     * std::bad_function_call. */
    std::vector<std::shared_ptr<Board>> find(std::function<bool(Board &board)> filter) const;
    /* The board of @index of @model (this model or a proxy of it), or empty. */
    static std::shared_ptr<Board> boardFromModel(const QAbstractItemModel *model,
                                                 const QModelIndex &index);

    /* ---- Settings ---- */

    /* Most tasks that run at once; a task that waits for the user to press its board's
       button does not count (the pool gets one worker more for each). */
    uint maxTasks() const;
    bool ignoreGeneric() const { return ignore_generic_; }
    bool serialByDefault() const { return serial_by_default_; }
    size_t serialLogSize() const { return serial_log_size_; }
    QString serialLogDir() const { return serial_log_dir_; }

    /* ---- Item model ---- */

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

public slots:
    void setMaxTasks(uint max_tasks);
    void setIgnoreGeneric(bool ignore_generic);
    void setSerialByDefault(bool default_serial);
    void setSerialLogSize(size_t default_size);
    void setSerialLogDir(const QString &dir);
    /* Sizes the pool: maxTasks() plus one for each board waiting for its button. */
    void refreshPoolSize();

signals:
    void settingsChanged();
    void boardAdded(Board *board);

private slots:
    void refresh(orb_descriptor desc);

private:
    static int handleEvent(orb_board *board, orb_monitor_event event, void *udata);
    void handleAddedEvent(orb_board *board);
    void handleChangedEvent(orb_board *board);
    void configureBoardDatabase(Board &board);
    void removeBoardItem(int row);
    void refreshBoardItem(int row);
    /* Row of the listed Board of @board, or -1. */
    int findRow(const orb_board *board) const;
    int findRow(const Board *board) const;
    void stopSerialThread();

    DatabaseInterface db_;
    DatabaseInterface cache_;
    bool started_ = false;
    orb_monitor *monitor_ = nullptr;
    DescriptorNotifier monitor_notifier_;
    orb_pool *pool_ = nullptr;
    uint max_tasks_ = DEFAULT_MAX_TASKS_VALUE;
    QThread serial_thread_;
    bool ignore_generic_ = false;
    bool serial_by_default_ = true;
    size_t serial_log_size_ = 20000000;
    QString serial_log_dir_;
    std::vector<std::shared_ptr<Board>> boards_;
};

#endif
