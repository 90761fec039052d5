// SPDX-License-Identifier: MIT
/* The updater window's drag and drop: firmware files dropped on it go to the selected
   board; anything else is refused as a whole, with the reason in the error line. */

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include <liborb/board.h>
#include <orbdeck/board.h>

#include "ui_updater_window.h"
#include "updater_window.h"

// Decides whether files dragged onto the window may be uploaded to the selected board, and starts
// the upload. Both entering and dropping pass the URLs through droppedFirmwares(), which returns
// either the whole list of paths or an empty list with a reason. The handlers depend on that
// contract: an empty list goes to showErrorMessage(), a filled one to the overlay or to
// uploadFilesToCurrent(). The overlay is shown on an accepted enter and hidden on leave or drop.
bool UpdaterWindow::isFirmwareFile(const QString &path) const
{
    const QString suffix = QFileInfo(path).suffix();
    for (unsigned int i = 0; i < orb_firmware_formats_count; i++) {
        QString ext = QString::fromUtf8(orb_firmware_formats[i].ext);
        // QFileInfo::suffix() has no leading dot, so one in the format table must go first: for
        // "blink.HEX", "HEX" then matches "hex" whatever the case.
        if (ext.startsWith(QLatin1Char('.')))
            ext.remove(0, 1);
        if (suffix.compare(ext, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QStringList UpdaterWindow::droppedFirmwares(const QMimeData *mime, QString *refusal) const
{
    QStringList files;
    for (const QUrl &url : mime->urls()) {
        const QString path = url.toLocalFile();
        // toLocalFile() is empty for a URL that is no local file, such as a web link, which the
        // message then shows whole; a local file appears by its bare name.
        if (path.isEmpty() || !isFirmwareFile(path)) {
            *refusal = tr("Cannot upload '%1': only firmware files (.elf, .hex) can be dropped")
                           .arg(path.isEmpty() ? url.toString() : QFileInfo(path).fileName());
            return {};
        }
        files << path;
    }
    if (files.isEmpty()) {
        *refusal = tr("Only firmware files (.elf, .hex) can be dropped");
        return {};
    }
    if (files.size() > ORB_UPLOAD_MAX_FIRMWARES) {
        // All or nothing: an upload of the first ones would leave the user guessing.
        *refusal = tr("Cannot select more than %1 firmwares per upload: %2 were dropped")
                       .arg(ORB_UPLOAD_MAX_FIRMWARES)
                       .arg(files.size());
        return {};
    }
    if (!current_board_) {
        *refusal = tr("No board is selected to upload to");
        return {};
    }
    // Must come after the null check, since the refusal reads the board's tag.
    if (!ui->actionUpload->isEnabled()) {
        *refusal = tr("Board '%1' cannot take an upload now").arg(current_board_->tag());
        return {};
    }
    return files;
}

void UpdaterWindow::showDropTarget(const QString &text)
{
    drop_target_->setText(text);
    drop_target_->setGeometry(ui->centralwidget->rect());
    drop_target_->raise();
    drop_target_->show();
}

void UpdaterWindow::hideDropTarget()
{
    drop_target_->hide();
}

void UpdaterWindow::dragEnterEvent(QDragEnterEvent *ev)
{
    if (!ev->mimeData()->hasUrls())
        return;
    QString refusal;
    QStringList files = droppedFirmwares(ev->mimeData(), &refusal);
    if (files.isEmpty()) {
        // Refused: no copy cursor, and the reason where errors are read.
        ev->ignore();
        showErrorMessage(refusal);
        return;
    }
    ev->acceptProposedAction();
    // A filled list implies a selected board, so the pointer can be used here.
    showDropTarget(tr("Drop to upload to %1").arg(current_board_->displayName()));
}

void UpdaterWindow::dragLeaveEvent(QDragLeaveEvent *)
{
    hideDropTarget();
}

void UpdaterWindow::dropEvent(QDropEvent *ev)
{
    hideDropTarget();
    QString refusal;
    // Checked afresh, because the selection or the board's state may have changed since the drag
    // entered.
    QStringList files = droppedFirmwares(ev->mimeData(), &refusal);
    if (files.isEmpty()) {
        showErrorMessage(refusal);
        ev->ignore();
        return;
    }
    ev->acceptProposedAction();
    uploadFilesToCurrent(files);
}
