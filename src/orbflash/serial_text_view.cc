// SPDX-License-Identifier: MIT
#include "serial_text_view.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <orbdeck/serial_line_store.h>

namespace
{

// Draws the lines of a SerialLineStore as scrollable, selectable plain text with search. The owner
// calls storeChanged() after the store changes; that re-reads the store's first line number,
// resizes the scroll ranges and repaints, and paintEvent() then fetches just the visible lines.
// Scroll values are indexes counted from the oldest kept line, while the selection holds absolute
// line numbers, so it stays on its text when old lines are dropped; first_number_ converts between
// the two. Scroll moves made under adjusting_ are silent, others emit scrolledByUser().
constexpr int MARGIN = 4;
constexpr int TAB_WIDTH = 8;
/* Find goes back over the whole line when it starts there. */
constexpr int WHOLE_LINE = std::numeric_limits<int>::max();

// Cells taken by a character that starts at display_column. A tab runs to the next multiple of 8:
// from column 3 it takes 5 cells, from column 8 a full 8.
int charWidth(QChar c, int display_column)
{
    return c == QLatin1Char('\t') ? TAB_WIDTH - display_column % TAB_WIDTH : 1;
}

/* The line as drawn: tabs expanded to the next stop. */
QString displayText(const QString &raw)
{
    if (!raw.contains(QLatin1Char('\t')))
        return raw;
    QString out;
    out.reserve(raw.size() + TAB_WIDTH);
    // out is already expanded, so its size is the display column at which the next character
    // starts.
    for (QChar c : raw) {
        if (c == QLatin1Char('\t'))
            out += QString(charWidth(c, out.size()), QLatin1Char(' '));
        else
            out += c;
    }
    return out;
}

// Turns an index into the raw line into an index into displayText(). For "a<tab>b", raw column 2
// gives 1 + 7 = 8. A column past the end gives the full display width.
int displayColumn(const QString &raw, int column)
{
    int d = 0;
    for (int i = 0; i < column && i < raw.size(); i++)
        d += charWidth(raw[i], d);
    return d;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

} // namespace

// Keeps only the pointer to the store, which must stay valid for as long as the view can paint or
// be called.
SerialTextView::SerialTextView(const SerialLineStore *store, QWidget *parent)
    : QAbstractScrollArea(parent), store_(store), first_number_(store->firstNumber())
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // Connected directly, so the handler runs inside setValue() and setRange(), while adjusting_
    // still tells whether the view itself is moving the bar.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this]() {
        viewport()->update();
        if (!adjusting_)
            emit scrolledByUser(atEnd());
    });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, viewport(),
            QOverload<>::of(&QWidget::update));
    updateScrollBars();
}

// At least 1, because pageLines() and placeAt() divide by it.
int SerialTextView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int SerialTextView::pageLines() const
{
    return std::max(1, viewport()->height() / lineHeight());
}

// The vertical maximum is the top line of the last page: 100 lines with 20 to a page give 0 to 80.
// Shrinking a range can move the value, so adjusting_ is set to keep that from being reported as
// the user's scrolling.
void SerialTextView::updateScrollBars()
{
    adjusting_ = true;
    QScrollBar *v = verticalScrollBar();
    const int lines = (int)std::min<size_t>(store_->lineCount(), std::numeric_limits<int>::max());
    v->setRange(0, std::max(0, lines - pageLines()));
    v->setPageStep(pageLines());
    v->setSingleStep(1);
    QScrollBar *h = horizontalScrollBar();
    h->setRange(0, std::max(0, widest_ + 2 * MARGIN - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
    adjusting_ = false;
}

void SerialTextView::setScrollValue(int value)
{
    adjusting_ = true;
    verticalScrollBar()->setValue(value);
    adjusting_ = false;
}

// Must run after each change of the store, before places are turned into indexes again. The
// store's first number must not go back, since the difference is unsigned.
void SerialTextView::storeChanged()
{
    const uint64_t dropped = store_->firstNumber() - first_number_;
    first_number_ = store_->firstNumber();
    const size_t count = store_->lineCount();
    // With no lines left the old places point at nothing, so the selection collapses to the place
    // where the next line will appear.
    if (count == 0) {
        widest_ = 0;
        anchor_ = cursor_ = Place{first_number_, 0};
    }
    // Widths of the newest lines, estimated from their size until they are drawn.
    const int char_width = std::max(1, fontMetrics().averageCharWidth());
    for (size_t i = count > 64 ? count - 64 : 0; i < count; i++)
        widest_ =
            std::max(widest_, (int)std::min<size_t>(store_->lineBytes(i), 65536) * char_width);

    // Read before the ranges change, since a smaller range may clamp it. Moving up by the dropped
    // lines keeps the same text in view: at 100 with 30 dropped it becomes 70, and with 200
    // dropped it stops at 0.
    const int value = verticalScrollBar()->value();
    updateScrollBars();
    if (dropped)
        setScrollValue(value - (int)std::min<uint64_t>(dropped, (uint64_t)value));
    viewport()->update();
}

void SerialTextView::scrollToEnd()
{
    setScrollValue(verticalScrollBar()->maximum());
}

// Also true when all the lines fit on one page, as value and maximum are then both 0.
bool SerialTextView::atEnd() const
{
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void SerialTextView::paintEvent(QPaintEvent *)
{
    QPainter p(viewport());
    const QFontMetrics fm = fontMetrics();
    const int height = lineHeight();
    const int x0 = MARGIN - horizontalScrollBar()->value();
    const size_t count = store_->lineCount();
    p.setPen(palette().color(QPalette::Text));

    int y = 0;
    bool wider = false;
    // The last line may be cut off at the bottom; pageLines() counts whole lines only, except that
    // it is never below 1.
    for (size_t i = (size_t)verticalScrollBar()->value(); i < count && y < viewport()->height();
         i++, y += height) {
        const QString raw = store_->line(i);
        const QString text = displayText(raw);
        const int width = fm.horizontalAdvance(text);
        if (width > widest_) {
            widest_ = width;
            wider = true;
        }
        p.drawText(x0, y + fm.ascent(), text);
        paintSelection(p, raw, first_number_ + i, y);
    }
    // A new range can show or hide a scroll bar and so resize the viewport, so the update waits in
    // the event loop until painting is over.
    if (wider)
        QMetaObject::invokeMethod(
            this, [this]() { updateScrollBars(); }, Qt::QueuedConnection);
}

// Paints over a line already drawn in the normal colour: fills the selected part, then draws the
// whole text again clipped to it, so the glyphs keep their exact positions.
void SerialTextView::paintSelection(QPainter &p, const QString &raw, uint64_t number, int y)
{
    if (!hasSelection())
        return;
    // The cursor may lie before the anchor after dragging upwards, so the two are ordered first.
    const auto [from, to] = std::minmax(anchor_, cursor_);
    if (number < from.line || number > to.line)
        return;
    const QFontMetrics fm = fontMetrics();
    const QString text = displayText(raw);
    const int x0 = MARGIN - horizontalScrollBar()->value();
    const int c0 = number == from.line ? displayColumn(raw, from.column) : 0;
    const int c1 = number == to.line ? displayColumn(raw, to.column) : text.size();
    const int xa = x0 + fm.horizontalAdvance(text.left(c0));
    int xb = x0 + fm.horizontalAdvance(text.left(c1));
    if (number != to.line)
        xb += fm.averageCharWidth(); // the line's end is selected too
    const QRect area(xa, y, xb - xa, lineHeight());
    p.fillRect(area, palette().brush(QPalette::Highlight));
    p.save();
    p.setClipRect(area);
    p.setPen(palette().color(QPalette::HighlightedText));
    p.drawText(x0, y + fm.ascent(), text);
    p.restore();
}

void SerialTextView::resizeEvent(QResizeEvent *ev)
{
    // Asked before the ranges change. If a page shrinks from 20 to 10 lines, the maximum for 100
    // lines goes from 80 to 90, and a view at 80 would no longer count as being at the end.
    const bool at_end = atEnd();
    QAbstractScrollArea::resizeEvent(ev);
    updateScrollBars();
    if (at_end)
        scrollToEnd();
}

void SerialTextView::changeEvent(QEvent *ev)
{
    if (ev->type() == QEvent::FontChange) {
        const bool at_end = atEnd();
        // Widths measured in the old font no longer hold; storeChanged() estimates them again from
        // the newest lines.
        widest_ = 0;
        storeChanged();
        if (at_end)
            scrollToEnd();
    }
    QAbstractScrollArea::changeEvent(ev);
}

// Finds the gap between characters nearest to a viewport position. Above the first line it gives
// the start of the text, below the last line the end of the text.
SerialTextView::Place SerialTextView::placeAt(const QPoint &pos) const
{
    const size_t count = store_->lineCount();
    if (count == 0)
        return Place{first_number_, 0};
    const long long row = (long long)verticalScrollBar()->value() + pos.y() / lineHeight();
    if (pos.y() < 0 && row < 0)
        return Place{first_number_, 0};
    const size_t index = (size_t)std::clamp<long long>(row, 0, (long long)count - 1);
    const QString raw = store_->line(index);
    if (row >= (long long)count)
        return Place{first_number_ + index, (int)raw.size()};

    const QFontMetrics fm = fontMetrics();
    const int x = pos.x() - (MARGIN - horizontalScrollBar()->value());
    int left = 0, d = 0;
    for (int i = 0; i < raw.size(); i++) {
        // d is the display column, needed for tab widths; a tab is measured as the spaces that
        // displayText() puts in its place.
        const int w = charWidth(raw[i], d);
        const int right =
            left + (raw[i] == QLatin1Char('\t') ? w * fm.horizontalAdvance(QLatin1Char(' '))
                                                : fm.horizontalAdvance(raw[i]));
        // The middle of a character decides the side: for one spanning 16 to 24, x = 19 lands
        // before it and x = 20 after it.
        if (x < (left + right) / 2)
            return Place{first_number_ + index, i};
        left = right;
        d += w;
    }
    return Place{first_number_ + index, (int)raw.size()};
}

void SerialTextView::select(Place anchor, Place cursor)
{
    anchor_ = anchor;
    cursor_ = cursor;
    viewport()->update();
}

bool SerialTextView::hasSelection() const
{
    return !(anchor_ == cursor_);
}

void SerialTextView::clearSelection()
{
    // The cursor stays where it was, so a backward find still starts from there.
    select(cursor_, cursor_);
}

void SerialTextView::selectAll()
{
    const size_t count = store_->lineCount();
    if (count == 0)
        return;
    select(Place{first_number_, 0},
           Place{first_number_ + count - 1, (int)store_->line(count - 1).size()});
}

QString SerialTextView::selectedText() const
{
    if (!hasSelection())
        return QString();
    Place from = std::min(anchor_, cursor_);
    const Place to = std::max(anchor_, cursor_);
    if (to.line < first_number_)
        return QString();
    if (from.line < first_number_)
        from = Place{first_number_, 0};
    const size_t count = store_->lineCount();
    QStringList lines;
    for (uint64_t n = from.line; n <= to.line && n - first_number_ < count; n++) {
        const QString line = store_->line((size_t)(n - first_number_));
        const int c0 = n == from.line ? from.column : 0;
        const int c1 = n == to.line ? to.column : (int)line.size();
        lines << line.mid(c0, c1 - c0);
    }
    return lines.join(QLatin1Char('\n'));
}

void SerialTextView::copy()
{
    if (hasSelection())
        QApplication::clipboard()->setText(selectedText());
}

// Searches without regard to case, line by line, wrapping round at either end. A match is selected
// and scrolled into view, so the next call continues from it.
bool SerialTextView::find(const QString &text, bool backward)
{
    const size_t count = store_->lineCount();
    if (text.isEmpty() || count == 0)
        return false;
    const auto [from, to] = std::minmax(anchor_, cursor_);
    // Forward goes on after the selection, backward before it. With nothing selected, forward
    // starts at the top visible line and backward at the cursor.
    Place start = backward ? from : to;
    if (!hasSelection() && !backward)
        start = Place{first_number_ + (uint64_t)verticalScrollBar()->value(), 0};
    if (start.line < first_number_)
        start = Place{first_number_, 0};
    size_t index = std::min<size_t>((size_t)(start.line - first_number_), count - 1);
    int column = start.column;

    // One round more than there are lines: the starting line is searched again in full at the end,
    // for matches on the other side of the starting column.
    for (size_t n = 0; n <= count; n++) {
        const QString line = store_->line(index);
        // Stays -1 for a backward search at column 0, where nothing lies before; passing column -
        // 1 would mean -1, which searches from the line's end.
        int at = -1;
        if (!backward)
            at = line.indexOf(text, column, Qt::CaseInsensitive);
        else if (column > 0)
            at =
                line.lastIndexOf(text, column == WHOLE_LINE ? -1 : column - 1, Qt::CaseInsensitive);
        if (at >= 0) {
            select(Place{first_number_ + index, at},
                   Place{first_number_ + index, at + (int)text.size()});
            showPlace(cursor_);
            return true;
        }
        if (backward) {
            index = index == 0 ? count - 1 : index - 1;
            column = WHOLE_LINE;
        } else {
            index = (index + 1) % count;
            column = 0;
        }
    }
    return false;
}

// Scrolls only when the place is out of view, putting its line about mid-page. These moves are not
// made under adjusting_, so a vertical one is reported through scrolledByUser().
void SerialTextView::showPlace(Place place)
{
    const int index = (int)(place.line - first_number_);
    QScrollBar *v = verticalScrollBar();
    if (index < v->value() || index >= v->value() + pageLines())
        v->setValue(index - pageLines() / 2);

    const QString raw = store_->line((size_t)index);
    const QFontMetrics fm = fontMetrics();
    // The range has to grow before setValue() below, which would otherwise clamp to the old
    // maximum.
    widest_ = std::max(widest_, fm.horizontalAdvance(displayText(raw)));
    updateScrollBars();
    QScrollBar *h = horizontalScrollBar();
    const int x = fm.horizontalAdvance(displayText(raw).left(displayColumn(raw, place.column)));
    // Leaves a third of the width as context on the left: x = 900 in a 600 pixel viewport scrolls
    // to 700.
    if (x < h->value() || x + MARGIN * 2 > h->value() + viewport()->width())
        h->setValue(x - viewport()->width() / 3);
}

// The jumps set the scroll bar directly, so they count as the user's scrolling. Other keys, such
// as the arrows and Page Up, go to the base class.
void SerialTextView::keyPressEvent(QKeyEvent *ev)
{
    QScrollBar *v = verticalScrollBar();
    if (ev == QKeySequence::Copy)
        copy();
    else if (ev == QKeySequence::SelectAll)
        selectAll();
    else if (ev == QKeySequence::MoveToStartOfDocument)
        v->setValue(0);
    else if (ev == QKeySequence::MoveToEndOfDocument)
        v->setValue(v->maximum());
    else
        QAbstractScrollArea::keyPressEvent(ev);
}

void SerialTextView::mousePressEvent(QMouseEvent *ev)
{
    if (ev->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(ev);
        return;
    }
    const Place place = placeAt(ev->pos());
    // Shift keeps the anchor and extends the selection; a plain click puts both ends at one place,
    // which selects nothing.
    select(ev->modifiers() & Qt::ShiftModifier ? anchor_ : place, place);
}

void SerialTextView::mouseMoveEvent(QMouseEvent *ev)
{
    if (!(ev->buttons() & Qt::LeftButton))
        return;
    // Dragging past the top or the bottom scrolls the view.
    QScrollBar *v = verticalScrollBar();
    if (ev->pos().y() < 0)
        v->setValue(v->value() - 1);
    else if (ev->pos().y() >= viewport()->height())
        v->setValue(v->value() + 1);
    // Worked out after the scroll, so the moving end lands on the text now under the pointer.
    select(anchor_, placeAt(ev->pos()));
}

void SerialTextView::mouseDoubleClickEvent(QMouseEvent *ev)
{
    if (ev->button() != Qt::LeftButton)
        return;
    const Place place = placeAt(ev->pos());
    if (place.line < first_number_)
        return;
    const QString line = store_->line((size_t)(place.line - first_number_));
    // Widens both ways over letters, digits and underscores: in "led_pin = 1", column 3 selects
    // columns 0 to 7. With no such character on either side the selection is empty.
    int start = place.column, end = place.column;
    while (start > 0 && isWordChar(line[start - 1]))
        start--;
    while (end < line.size() && isWordChar(line[end]))
        end++;
    select(Place{place.line, start}, Place{place.line, end});
}

void SerialTextView::contextMenuEvent(QContextMenuEvent *ev)
{
    QMenu menu(this);
    QAction *copy_action = menu.addAction(tr("&Copy"), this, &SerialTextView::copy);
    // The menu exists only until exec() returns; at other times keyPressEvent() handles these
    // keys.
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(hasSelection());
    QAction *all_action = menu.addAction(tr("Select &All"), this, &SerialTextView::selectAll);
    all_action->setShortcut(QKeySequence::SelectAll);
    menu.exec(ev->globalPos());
}
