// SPDX-License-Identifier: MIT
/*
 * SerialLineStore: the scroll-back of a serial monitor, a bounded list of text lines.
 *
 * Text arrives in pieces of any size; "\n" ends a line, and a line that reaches
 * MAX_LINE characters without one is ended there, so a board that never sends a newline
 * cannot make the store hold more and more of it. The oldest lines go once there are
 * more than the line limit, or once the text kept passes the byte limit.
 *
 * The lines are kept as UTF-8 in large shared chunks with one offset per line, so a line
 * costs its text and a few bytes, not a block of a text document. Lines are numbered from
 * the first line ever stored (firstNumber() is the number of the oldest one kept), so that
 * a view can keep its place while old lines go.
 */

#ifndef ORBDECK_SERIAL_LINE_STORE_H
#define ORBDECK_SERIAL_LINE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringView>

class SerialLineStore
{
public:
    /* Longest line kept whole, in UTF-16 code units; longer ones are cut into pieces. */
    static constexpr int MAX_LINE = 4096;
    /* Default byte limit: the UTF-8 text kept, newlines excluded. */
    static constexpr size_t DEFAULT_MAX_BYTES = 16 * 1024 * 1024;

    explicit SerialLineStore(size_t max_lines = 200000, size_t max_bytes = DEFAULT_MAX_BYTES);

    /* Sets the limits (0 lines: no line limit) and drops what is now beyond them. */
    void setLimits(size_t max_lines, size_t max_bytes);
    size_t maxLines() const { return max_lines_; }
    size_t maxBytes() const { return max_bytes_; }

    /* Adds @text at the end. */
    void append(QStringView text);
    /* Forgets every line; numbering goes on from where it was. */
    void clear();

    /* Lines kept, the unfinished last one included when it holds text. */
    size_t lineCount() const;
    /* Number of the oldest line kept (the count of lines dropped or cleared so far). */
    uint64_t firstNumber() const { return first_number_; }
    /* Line @index (0: the oldest kept), without its newline; empty when out of range. */
    QString line(size_t index) const;
    /* Length of line @index in UTF-8 bytes. */
    size_t lineBytes(size_t index) const;
    /* The last line has no newline yet (or nothing is stored). */
    bool atLineStart() const { return open_units_ == 0; }
    /* Every line, each ended by "\n" except an unfinished last one. */
    QString text() const;
    /* UTF-8 bytes kept (newlines excluded). */
    size_t byteCount() const { return bytes_; }

private:
    /* Lines packed one after the other; ends[k] is the end offset of line k. */
    struct Chunk {
        uint64_t first = 0;
        QByteArray bytes;
        std::vector<uint32_t> ends;
    };
    static constexpr int CHUNK_BYTES = 64 * 1024;

    void appendToOpenLine(QStringView piece);
    void endLine();
    void trim();
    void dropFirst();
    const Chunk *chunkOf(uint64_t number, size_t *at) const;
    size_t lineStart(const Chunk &chunk, size_t at) const;

    size_t max_lines_;
    size_t max_bytes_;
    std::deque<Chunk> chunks_;
    /* Lines of the front chunk already dropped. */
    size_t front_dropped_ = 0;
    uint64_t first_number_ = 0;
    /* Complete lines kept. */
    size_t complete_ = 0;
    size_t bytes_ = 0;
    /* UTF-16 units in the unfinished last line. */
    int open_units_ = 0;
    /* A high surrogate held back from the last piece, so a cut never splits a pair. */
    QChar held_;
};

#endif
