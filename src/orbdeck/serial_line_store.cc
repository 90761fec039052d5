// SPDX-License-Identifier: MIT
#include "serial_line_store.h"

#include <algorithm>

namespace
{

/* A chunk is closed after this many lines even when they are short or empty, so that the
   offsets of dropped lines are freed with their chunk. */
constexpr size_t LINES_PER_CHUNK = 4096;

} // namespace

// One chunk exists from here on, and clear() puts one back, so chunks_.back() is valid in every
// method.
SerialLineStore::SerialLineStore(size_t max_lines, size_t max_bytes)
    : max_lines_(max_lines), max_bytes_(max_bytes)
{
    chunks_.emplace_back();
    chunks_.back().ends.reserve(LINES_PER_CHUNK);
}

void SerialLineStore::setLimits(size_t max_lines, size_t max_bytes)
{
    max_lines_ = max_lines;
    max_bytes_ = max_bytes;
    trim();
}

void SerialLineStore::append(QStringView text)
{
    while (!text.isEmpty()) {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'));
        if (newline < 0) {
            appendToOpenLine(text);
            break;
        }
        appendToOpenLine(text.left(newline));
        endLine();
        text = text.mid(newline + 1);
    }
}

void SerialLineStore::appendToOpenLine(QStringView piece)
{
    while (!piece.isEmpty()) {
        // Room is counted in UTF-16 units, not bytes: with 4000 units open, a plain piece of 200
        // gives take = 96, ends the line there and puts the other 104 on the next one.
        const qsizetype room = MAX_LINE - open_units_;
        qsizetype take = std::min<qsizetype>(room, piece.size());
        const bool full = take == room;
        // A cut never separates the two halves of a surrogate pair.
        if (full && take < piece.size() && take > 1 && piece[take - 1].isHighSurrogate())
            take--;
        const QByteArray utf8 = piece.left(take).toUtf8();
        chunks_.back().bytes += utf8;
        bytes_ += (size_t)utf8.size();
        open_units_ += (int)take;
        piece = piece.mid(take);
        if (full)
            endLine();
    }
}

void SerialLineStore::endLine()
{
    Chunk &chunk = chunks_.back();
    chunk.ends.push_back((uint32_t)chunk.bytes.size());
    complete_++;
    open_units_ = 0;
    // Tested once the line is in, so a chunk can pass CHUNK_BYTES by almost one line: 65535 bytes
    // plus 4096 units of up to 3 bytes each make 77823, which still fits the uint32_t offsets.
    if (chunk.ends.size() >= LINES_PER_CHUNK || chunk.bytes.size() >= CHUNK_BYTES) {
        chunk.bytes.squeeze();
        Chunk next;
        // Leaves no gap in the numbering, which chunkOf() relies on: after a chunk with first 100
        // and 50 lines comes one with first 150.
        next.first = chunk.first + chunk.ends.size();
        next.ends.reserve(LINES_PER_CHUNK);
        chunks_.push_back(std::move(next));
    }
    trim();
}

// A line limit of 0 is skipped, but a byte limit of 0 does apply. The unfinished line counts
// towards both limits, yet only complete lines are dropped, so it stays even when it alone is too
// large.
void SerialLineStore::trim()
{
    while (complete_ > 0 && ((max_lines_ && lineCount() > max_lines_) || bytes_ > max_bytes_))
        dropFirst();
}

// Needs complete_ > 0, which trim() tests. Only the counters move; the text is freed with its
// whole chunk, and the last chunk stays because new text goes there. Keeps first_number_ equal to
// the front chunk's first plus front_dropped_.
void SerialLineStore::dropFirst()
{
    const Chunk &front = chunks_.front();
    const size_t start = lineStart(front, front_dropped_);
    bytes_ -= front.ends[front_dropped_] - start;
    complete_--;
    first_number_++;
    front_dropped_++;
    if (front_dropped_ == front.ends.size() && chunks_.size() > 1) {
        chunks_.pop_front();
        front_dropped_ = 0;
    }
}

void SerialLineStore::clear()
{
    // An unfinished line uses up a number too: with first_number_ 10, four complete lines and an
    // open one, numbering resumes at 15.
    first_number_ += lineCount();
    chunks_.clear();
    chunks_.emplace_back();
    chunks_.back().first = first_number_;
    chunks_.back().ends.reserve(LINES_PER_CHUNK);
    front_dropped_ = 0;
    complete_ = 0;
    bytes_ = 0;
    open_units_ = 0;
}

size_t SerialLineStore::lineCount() const
{
    return complete_ + (open_units_ > 0 ? 1 : 0);
}

size_t SerialLineStore::lineStart(const Chunk &chunk, size_t at) const
{
    return at == 0 ? 0 : chunk.ends[at - 1];
}

/* The chunk holding line @number, with the line's place in it in @at; for the unfinished
   line, the last chunk and the place after its complete lines. */
const SerialLineStore::Chunk *SerialLineStore::chunkOf(uint64_t number, size_t *at) const
{
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), number,
                               [](uint64_t n, const Chunk &c) { return n < c.first; });
    if (it == chunks_.begin())
        return nullptr;
    --it;
    *at = (size_t)(number - it->first);
    return &*it;
}

QString SerialLineStore::line(size_t index) const
{
    if (index >= lineCount())
        return QString();
    size_t at;
    const Chunk *chunk = chunkOf(first_number_ + index, &at);
    if (!chunk)
        return QString();
    const size_t start = lineStart(*chunk, at);
    // The unfinished line has no end offset yet, so its text runs to the end of the chunk.
    const size_t end = at < chunk->ends.size() ? chunk->ends[at] : (size_t)chunk->bytes.size();
    return QString::fromUtf8(chunk->bytes.constData() + start, (int)(end - start));
}

size_t SerialLineStore::lineBytes(size_t index) const
{
    if (index >= lineCount())
        return 0;
    size_t at;
    const Chunk *chunk = chunkOf(first_number_ + index, &at);
    if (!chunk)
        return 0;
    const size_t end = at < chunk->ends.size() ? chunk->ends[at] : (size_t)chunk->bytes.size();
    return end - lineStart(*chunk, at);
}

QString SerialLineStore::text() const
{
    QByteArray utf8;
    utf8.reserve((int)(bytes_ + complete_));
    for (size_t i = 0; i < chunks_.size(); i++) {
        const Chunk &chunk = chunks_[i];
        // Dropped lines still have their bytes in the front chunk and must be skipped there.
        const size_t from = i == 0 ? front_dropped_ : 0;
        for (size_t at = from; at < chunk.ends.size(); at++) {
            const size_t start = lineStart(chunk, at);
            utf8.append(chunk.bytes.constData() + start, (int)(chunk.ends[at] - start));
            utf8.append('\n');
        }
    }
    const Chunk &last = chunks_.back();
    const size_t open_start = last.ends.empty() ? 0 : last.ends.back();
    utf8.append(last.bytes.constData() + open_start, (int)(last.bytes.size() - open_start));
    return QString::fromUtf8(utf8);
}
