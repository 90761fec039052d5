// SPDX-License-Identifier: MIT
/*
 * SerialTextView: a read-only view of a SerialLineStore that draws only the lines on
 * screen, so a scroll-back of hundreds of thousands of lines costs no layout and no memory
 * per line. It scrolls by lines, keeps its place while old lines leave the store, lets the
 * user select text with the mouse or the keyboard (copy, select all) and finds text.
 *
 * The owner calls storeChanged() after it has added to the store or cleared it. The vertical
 * scroll bar's value is the index of the top line in the store.
 */

#ifndef ORBFLASH_SERIAL_TEXT_VIEW_H
#define ORBFLASH_SERIAL_TEXT_VIEW_H

#include <stdint.h>

#include <QAbstractScrollArea>

class SerialLineStore;

class SerialTextView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit SerialTextView(const SerialLineStore *store, QWidget *parent = nullptr);

    /* The store gained lines, lost old ones or was cleared: the scroll range follows and a
       view that is not at the end keeps showing the same lines while they are kept. */
    void storeChanged();
    /* Shows the last line. */
    void scrollToEnd();
    /* The last line is shown. */
    bool atEnd() const;

    /* The selected text, lines joined with "\n". */
    QString selectedText() const;
    bool hasSelection() const;
    /* Looks for @text (ignoring case) after the selection, or before it when @backward,
       going round the end once; selects and shows the match. False when there is none. */
    bool find(const QString &text, bool backward);

public slots:
    void copy();
    void selectAll();
    void clearSelection();

signals:
    /* The user (or a find) moved the view; @at_end tells whether the last line is shown. */
    void scrolledByUser(bool at_end);

protected:
    void paintEvent(QPaintEvent *ev) override;
    void resizeEvent(QResizeEvent *ev) override;
    void changeEvent(QEvent *ev) override;
    void keyPressEvent(QKeyEvent *ev) override;
    void mousePressEvent(QMouseEvent *ev) override;
    void mouseMoveEvent(QMouseEvent *ev) override;
    void mouseDoubleClickEvent(QMouseEvent *ev) override;
    void contextMenuEvent(QContextMenuEvent *ev) override;

private:
    /* A place in the text: the line's number since the first line ever stored, a column. */
    struct Place {
        uint64_t line = 0;
        int column = 0;
        bool operator<(const Place &o) const
        {
            return line < o.line || (line == o.line && column < o.column);
        }
        bool operator==(const Place &o) const { return line == o.line && column == o.column; }
    };

    int lineHeight() const;
    int pageLines() const;
    void updateScrollBars();
    void setScrollValue(int value);
    Place placeAt(const QPoint &pos) const;
    void select(Place anchor, Place cursor);
    void showPlace(Place place);
    void paintSelection(QPainter &p, const QString &text, uint64_t number, int y);

    const SerialLineStore *store_;
    uint64_t first_number_ = 0;
    /* Widest line seen, in pixels (an estimate for lines not drawn yet). */
    int widest_ = 0;
    /* Scroll bar changes made here rather than by the user. */
    bool adjusting_ = false;
    Place anchor_;
    Place cursor_;
};

#endif
