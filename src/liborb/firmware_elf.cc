// SPDX-License-Identifier: MIT
/*
 * 32-bit ELF loader.
 *
 * Only the ELF header and the program headers are read: every loadable segment with file
 * content is copied from the file straight into the image at its physical (load) address.
 * Fields are little-endian when the data-encoding byte says so and big-endian otherwise.
 * Offsets and ends are computed in 64 bits, so no field value can wrap around. The segments
 * together may hold no more bytes than the largest image.
 */

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "common_priv.h"
#include "firmware.h"
#include "firmware_priv.h"

namespace
{

const size_t ELF_HEADER_SIZE = 52;
const size_t PROGRAM_HEADER_SIZE = 32;
const uint32_t PT_LOAD_TYPE = 1;

struct elf_reader {
    FILE *fp;
    const char *filename;
    bool big_endian;

    uint16_t u16(const uint8_t *p) const
    {
        return big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1])
                          : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t *p) const
    {
        return big_endian ? static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                                static_cast<uint32_t>(p[2]) << 8 | p[3]
                          : static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[1]) << 8 | p[0];
    }

    int read_chunk(uint64_t offset, size_t length, uint8_t *buf) const
    {
        char errbuf[256];

        if (offset > static_cast<uint64_t>(INT64_MAX) ||
            fseeko(fp, static_cast<off_t>(offset), SEEK_SET) < 0) {
            int errnum = offset > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno;
            return orb_error(ORB_ERROR_SYSTEM, "fseeko() failed: %s",
                             _orb_strerror(errnum, errbuf, sizeof(errbuf)));
        }

        if (fread(buf, 1, length, fp) != length) {
            if (feof(fp))
                return orb_error(ORB_ERROR_PARSE, "ELF file '%s' is truncated", filename);
            int errnum = errno;
            if (errnum == EIO)
                return orb_error(ORB_ERROR_IO, "I/O error while reading from '%s'", filename);
            return orb_error(ORB_ERROR_SYSTEM, "fread('%s') failed: %s", filename,
                             _orb_strerror(errnum, errbuf, sizeof(errbuf)));
        }

        return 0;
    }
};

int load_elf(FILE *fp, orb_firmware *fw)
{
    elf_reader reader = {.fp = fp, .filename = fw->filename, .big_endian = false};
    uint8_t header[ELF_HEADER_SIZE];
    int r;

    r = reader.read_chunk(0, sizeof(header), header);
    if (r < 0)
        return r;
    if (memcmp(header,
               "\x7F"
               "ELF",
               4) != 0)
        return orb_error(ORB_ERROR_PARSE, "Missing ELF signature in '%s'", fw->filename);
    if (header[4] != 1)
        return orb_error(ORB_ERROR_UNSUPPORTED, "ELF object '%s' is not supported (not 32-bit)",
                         fw->filename);
    reader.big_endian = header[5] != 1;

    uint32_t phoff = reader.u32(header + 28);
    uint16_t phentsize = reader.u16(header + 42);
    uint16_t phnum = reader.u16(header + 44);
    if (!phoff)
        return orb_error(ORB_ERROR_PARSE, "ELF file '%s' has no program headers", fw->filename);

    _orb_firmware_layout layout = {};
    // Headers may repeat a segment (or, with an entry size of 0, all be the same one): the
    // bytes read in all are bounded as the image is, or a small file could keep the loader
    // copying for hours.
    uint64_t loaded = 0;
    for (unsigned int i = 0; i < phnum; i++) {
        uint8_t phdr[PROGRAM_HEADER_SIZE];
        r = reader.read_chunk(static_cast<uint64_t>(phoff) + static_cast<uint64_t>(i) * phentsize,
                              sizeof(phdr), phdr);
        if (r < 0)
            return r;

        uint32_t type = reader.u32(phdr);
        uint32_t offset = reader.u32(phdr + 4);
        uint32_t paddr = reader.u32(phdr + 12);
        uint32_t filesz = reader.u32(phdr + 16);
        if (type != PT_LOAD_TYPE || !filesz)
            continue;
        loaded += filesz;
        if (loaded > ORB_FIRMWARE_MAX_SIZE)
            return orb_error(ORB_ERROR_RANGE, "Firmware too big (max %u bytes) in '%s'",
                             (unsigned int)ORB_FIRMWARE_MAX_SIZE, fw->filename);

        uint8_t *dest;
        r = _orb_firmware_place(fw, &layout, paddr, filesz, &dest);
        if (r < 0)
            return r;

        r = reader.read_chunk(offset, filesz, dest);
        if (r < 0)
            return r;
    }

    return 0;
}

} // namespace

int orb_firmware_load_elf(const char *filename, orb_firmware **rfw)
{
    return _orb_firmware_load_file(filename, load_elf, rfw);
}
