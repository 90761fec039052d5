/*
 * The updater's main window: a drop-down list of boards, Upload and Reset commands for the
 * selected board, the progress of its running command, and error messages shown for a few
 * seconds in the status bar.
 */

#ifndef ORBFLASH_UPDATER_WINDOW_H
#define ORBFLASH_UPDATER_WINDOW_H

#include <QIdentityProxyModel>
#include <QMainWindow>

#include <functional>
#include <memory>

class Board;
class Monitor;
class Ui_UpdaterWindow;

/* Shows each board of the list as "<description> <serial number>"; every other column and
   role comes from the board list model unchanged. */
class UpdaterWindowModelFilter : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
};

class UpdaterWindow : public QMainWindow
{
    Q_OBJECT

    std::unique_ptr<Ui_UpdaterWindow> ui;
    Monitor *monitor_;
    UpdaterWindowModelFilter monitor_model_;
    std::shared_ptr<Board> current_board_;

public:
    /* Asks for a firmware file: (parent, title, start directory, filter) → chosen path, or
       an empty text when the user cancelled. */
    using FileChooser = std::function<QString(QWidget *parent, const QString &title,
                                              const QString &dir, const QString &filter)>;

    /* Takes the board list model from the application object, which must have started it. */
    explicit UpdaterWindow(QWidget *parent = nullptr);
    ~UpdaterWindow() override;

    /* Replaces the open-file dialog used by uploadNewToCurrent() (tests, automation); an
       empty function restores the standard dialog. */
    void setFileChooser(FileChooser chooser);
    /* The selected board, or null. */
    std::shared_ptr<Board> currentBoard() const { return current_board_; }

public slots:
    /* Shows msg in the status bar (in red) for 5 seconds. */
    void showErrorMessage(const QString &msg);
    /* Asks for a firmware file and uploads it to the selected board. */
    void uploadNewToCurrent();
    /* Resets the selected board. */
    void resetCurrent();
    void openWebsite();
    void openBugReports();

protected:
    /* Drops status-tip events, so that hovering menu entries never hides an error. */
    bool event(QEvent *ev) override;

private slots:
    void currentChanged(int index);

private:
    void changeCurrentBoard(Board *board);
    void refreshActions();
    void refreshProgress();
    QString browseFirmwareFilter() const;

    FileChooser file_chooser_;
};

#endif
