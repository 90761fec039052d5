// SPDX-License-Identifier: MIT
/*
 * Intel HEX loader.
 *
 * The file is read line by line into a fixed buffer (longer lines are read in pieces, each
 * counted as a line, and only the first piece of a line may be a record), so memory use is
 * the image plus the stdio buffer whatever the input.
 * Every byte field is two characters converted like "%02hhx": leading white space is
 * skipped, at most two hexadecimal digits are taken, and the scan position then moves on by
 * exactly two characters. The scan never moves past the end of the line text.
 */

#include <stdio.h>
#include <string.h>

#include "common_priv.h"
#include "firmware.h"
#include "firmware_priv.h"

namespace
{

enum record_type {
    RECORD_DATA = 0,
    RECORD_EOF = 1,
    RECORD_EXTENDED_SEGMENT = 2,
    RECORD_START_SEGMENT = 3,
    RECORD_EXTENDED_LINEAR = 4,
    RECORD_START_LINEAR = 5,
};

// Characters of the fixed fields after ':' (count, address, type, checksum).
const size_t FIXED_FIELDS_LENGTH = 10;

struct hex_digits {
    int8_t value[256];

    constexpr hex_digits() : value()
    {
        for (int i = 0; i < 256; i++)
            value[i] = -1;
        for (int i = 0; i < 10; i++)
            value['0' + i] = static_cast<int8_t>(i);
        for (int i = 0; i < 6; i++) {
            value['a' + i] = static_cast<int8_t>(10 + i);
            value['A' + i] = static_cast<int8_t>(10 + i);
        }
    }
};
constexpr hex_digits digits;

struct parser {
    const char *line;
    size_t len;
    size_t pos;
    uint8_t checksum;
};

inline bool is_c_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Returns false when no byte can be converted at the scan position.
inline bool parse_byte(parser *p, uint8_t *rbyte)
{
    if (p->pos >= p->len)
        return false;

    const unsigned char *s = reinterpret_cast<const unsigned char *>(p->line + p->pos);
    while (is_c_space(*s))
        s++;
    int high = digits.value[s[0]];
    if (high < 0)
        return false;
    int low = digits.value[s[1]];
    uint8_t byte = static_cast<uint8_t>(low >= 0 ? high * 16 + low : high);

    // A lone digit just before the end leaves the position one past the text; parse_byte()
    // and the terminator check both refuse that position.
    p->pos += 2;
    p->checksum = static_cast<uint8_t>(p->checksum + byte);
    *rbyte = byte;
    return true;
}

inline bool parse_u16(parser *p, uint16_t *rvalue)
{
    uint8_t high, low;
    if (!parse_byte(p, &high) || !parse_byte(p, &low))
        return false;
    *rvalue = static_cast<uint16_t>(high << 8 | low);
    return true;
}

// Result of one record: 0 to go on, 1 at the end-of-file record, or a negative error.
// Parse errors are returned as ORB_ERROR_PARSE without a message; the caller reports them
// with the line number.
int parse_record(parser *p, orb_firmware *fw, _orb_firmware_layout *layout, uint32_t *base)
{
    uint8_t count, type;
    uint16_t address;
    if (!parse_byte(p, &count) || !parse_u16(p, &address) || !parse_byte(p, &type))
        return ORB_ERROR_PARSE;

    switch (type) {
    case RECORD_DATA: {
        // A record that covers no byte extends nothing, wherever it points.
        uint8_t *dest = nullptr;
        if (count) {
            int r = _orb_firmware_place(fw, layout, static_cast<uint64_t>(*base) + address, count,
                                        &dest);
            if (r < 0)
                return r;
        }
        for (unsigned int i = 0; i < count; i++) {
            if (!parse_byte(p, &dest[i]))
                return ORB_ERROR_PARSE;
        }
    } break;

    case RECORD_EOF: {
        if (count)
            return ORB_ERROR_PARSE;
    } break;

    case RECORD_EXTENDED_SEGMENT:
    case RECORD_EXTENDED_LINEAR: {
        uint16_t value;
        if (count != 2 || !parse_u16(p, &value))
            return ORB_ERROR_PARSE;
        *base = type == RECORD_EXTENDED_SEGMENT ? static_cast<uint32_t>(value) * 16
                                                : static_cast<uint32_t>(value) << 16;
    } break;

    case RECORD_START_SEGMENT:
    case RECORD_START_LINEAR: {
        for (unsigned int i = 0; i < count; i++) {
            uint8_t ignored;
            if (!parse_byte(p, &ignored))
                return ORB_ERROR_PARSE;
        }
    } break;

    default:
        return ORB_ERROR_PARSE;
    }

    uint8_t sum;
    if (!parse_byte(p, &sum) || p->pos > p->len)
        return ORB_ERROR_PARSE;
    char next = p->line[p->pos];
    if ((next && next != '\n' && next != '\r') || p->checksum)
        return ORB_ERROR_PARSE;

    return type == RECORD_EOF;
}

int load_ihex(FILE *fp, orb_firmware *fw)
{
    char buf[1024];
    unsigned int line_number = 0;
    uint32_t base = 0;
    _orb_firmware_layout layout = {};

    bool at_line_start = true;

    // A piece of a long line that does not start its physical line is never a record,
    // whatever it holds. A piece ends its line unless it filled the buffer without a line
    // feed; that is told from the last byte of the buffer, since the text may hold NULs.
    buf[sizeof(buf) - 1] = 1;
    while (fgets(buf, sizeof(buf), fp)) {
        line_number++;
        bool starts_line = at_line_start;
        at_line_start = buf[sizeof(buf) - 1] != 0 || buf[sizeof(buf) - 2] == '\n';
        buf[sizeof(buf) - 1] = 1;
        if (!starts_line || buf[0] != ':')
            continue;

        parser p = {.line = buf + 1, .len = strlen(buf + 1), .pos = 0, .checksum = 0};
        // Exactly the fixed fields is a last end-of-file record without a line end.
        int r =
            p.len >= FIXED_FIELDS_LENGTH ? parse_record(&p, fw, &layout, &base) : ORB_ERROR_PARSE;
        if (r == ORB_ERROR_PARSE)
            return orb_error(ORB_ERROR_PARSE, "IHEX parse error on line %u in '%s'", line_number,
                             fw->filename);
        if (r < 0)
            return r;
        if (r == 1)
            return 0;
    }
    if (ferror(fp))
        return orb_error(ORB_ERROR_IO, "I/O error while reading '%s'", fw->filename);

    return orb_error(ORB_ERROR_PARSE, "IHEX parse error on line %u in '%s'", line_number,
                     fw->filename);
}

} // namespace

int orb_firmware_load_ihex(const char *filename, orb_firmware **rfw)
{
    return _orb_firmware_load_file(filename, load_ihex, rfw);
}
