// SPDX-License-Identifier: MIT
// Helpers shared by the firmware, Intel HEX, ELF and INI tests: a scratch directory,
// capture of board-library messages, and writers of Intel HEX records and ELF files.

#ifndef ORBFLASH_FIRMWARE_TEST_SUPPORT_H
#define ORBFLASH_FIRMWARE_TEST_SUPPORT_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <liborb/common.h>

namespace orbfw_test
{

// A scratch directory, removed with everything in it when the object goes.
class TempDir
{
public:
    // mkdtemp writes the random part of the name over the X's in place, so it needs a writable
    // copy with its own NUL. An unset or empty TMPDIR means /tmp. On failure path_ stays empty and
    // the destructor removes nothing.
    TempDir()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orbfw-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    // FTW_DEPTH visits a directory after its content, since remove() takes only empty ones.
    // FTW_PHYS does not follow links, so a link to /dev/zero goes and its target stays.
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Writes content to name (relative to the directory) and returns the full path.
    std::string write(const std::string &name, const std::string &content) const
    {
        std::string p = file(name);
        // Binary mode and an explicit length carry the NUL bytes found in ELF content. An existing
        // file is emptied first.
        FILE *fp = fopen(p.c_str(), "wb");
        if (fp) {
            fwrite(content.data(), 1, content.size(), fp);
            fclose(fp);
        }
        return p;
    }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        return remove(p);
    }

    std::string path_;
};

struct Message {
    orb_log_level level;
    int err;
    std::string text;
};

// Records every log message of the board library while it lives (single-threaded use).
class MessageCapture
{
public:
    // The library is handed this object's address, so the object must stay put until its
    // destructor runs; copying is deleted for that. The destructor installs the default handler,
    // not an earlier one, so captures must not be nested.
    MessageCapture() { orb_message_redirect(handler, this); }
    ~MessageCapture() { orb_message_redirect(orb_message_default_handler, nullptr); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    std::vector<Message> messages;

    std::vector<std::string> texts(orb_log_level level) const
    {
        std::vector<std::string> out;
        for (const Message &m : messages) {
            if (m.level == level)
                out.push_back(m.text);
        }
        return out;
    }
    std::vector<std::string> errors() const { return texts(ORB_LOG_ERROR); }
    std::vector<std::string> warnings() const { return texts(ORB_LOG_WARNING); }

private:
    static void handler(const orb_message_data *msg, void *udata)
    {
        if (msg->type != ORB_MESSAGE_LOG)
            return;
        // The text is copied into a std::string, so it does not depend on msg after the callback
        // returns.
        static_cast<MessageCapture *>(udata)->messages.push_back(
            {msg->log.level, msg->log.err, msg->log.msg});
    }
};

// One Intel HEX record with its checksum, followed by a line feed.
inline std::string hex_record(unsigned int type, unsigned int address,
                              const std::vector<uint8_t> &data, const char *eol = "\n")
{
    // The count takes one byte, so a record holds at most 255 data bytes. The address keeps its
    // low 16 bits; hex_linear or hex_segment supplies the rest.
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                                  static_cast<uint8_t>(type)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    std::string out = ":";
    char buf[3];
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
        snprintf(buf, sizeof(buf), "%02X", b);
        out += buf;
    }
    // The checksum brings the sum of the record's bytes to 0 modulo 256. For a single 0x48 at
    // address 0 the sum is 0x49 and the checksum 0xB7.
    snprintf(buf, sizeof(buf), "%02X", static_cast<uint8_t>(-sum));
    out += buf;
    out += eol;
    return out;
}
inline std::string hex_data(unsigned int address, const std::vector<uint8_t> &data)
{
    return hex_record(0, address, data);
}
// Sets the upper 16 address bits for the data records that follow: 0x6000 means addresses from
// 0x60000000 on.
inline std::string hex_linear(unsigned int upper)
{
    return hex_record(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}
// The segment counts in units of 16 bytes, so 0x1000 stands for a base of 0x10000.
inline std::string hex_segment(unsigned int segment)
{
    return hex_record(2, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}
inline const std::string hex_eof = ":00000001FF\n";

// A whole HEX file holding @data from device @address on, in 16-byte records, with an extended
// linear address record wherever the upper 16 bits change.
inline std::string hex_image(uint32_t address, const std::vector<uint8_t> &data)
{
    std::string out;
    // No 16-bit upper half equals this, so a linear record comes first even for address 0.
    uint32_t upper = UINT32_MAX;
    for (size_t off = 0; off < data.size();) {
        uint32_t a = address + static_cast<uint32_t>(off);
        if (a >> 16 != upper) {
            upper = a >> 16;
            out += hex_linear(upper);
        }
        // The third limit ends a record at a 64 KiB border, because a record's 16-bit address
        // cannot pass one. With 20 bytes from 0x1FFF8 on, the first record takes 8; then a new
        // upper half is written and the next takes 12.
        size_t len = std::min<size_t>({16, data.size() - off, 0x10000 - (a & 0xFFFF)});
        out += hex_data(a & 0xFFFF,
                        std::vector<uint8_t>(data.begin() + off, data.begin() + off + len));
        off += len;
    }
    return out + hex_eof;
}

// Pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> random_bytes(size_t size, unsigned int seed)
{
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

// Writer of 32-bit ELF files, with program headers and, optionally, one allocated section
// per segment (which GNU objcopy needs to read the file).
struct ElfSegment {
    uint32_t type = 1;
    uint32_t paddr = 0;
    uint32_t vaddr = 0;
    std::vector<uint8_t> data;
    uint32_t memsz = 0; // 0: same as the data size
    // UINT32_MAX leaves the true value in place. An override changes just the program header
    // field, not the data written, which is how a header comes to disagree with the file.
    uint32_t filesz_override = UINT32_MAX;
    uint32_t offset_override = UINT32_MAX;
};

struct ElfFile {
    bool big_endian = false;
    // Changes just the class byte; build() writes the 32-bit layout either way.
    uint8_t elf_class = 1;
    bool with_sections = false;
    bool zero_phoff = false;
    std::vector<ElfSegment> segments;

    // Lays out the 52-byte header, 32 bytes per program header, the segment data and, with
    // sections, the name table and section headers. Offsets are worked out first since the headers
    // come before what they point to: with two segments the data starts at 116.
    std::string build() const
    {
        std::string out;
        auto put16 = [&](std::string &s, uint32_t v) {
            if (big_endian) {
                s += char(v >> 8);
                s += char(v);
            } else {
                s += char(v);
                s += char(v >> 8);
            }
        };
        auto put32 = [&](std::string &s, uint32_t v) {
            if (big_endian) {
                put16(s, v >> 16);
                put16(s, v & 0xFFFF);
            } else {
                put16(s, v & 0xFFFF);
                put16(s, v >> 16);
            }
        };

        const uint32_t n = static_cast<uint32_t>(segments.size());
        const uint32_t phoff = 52;
        uint32_t data_off = phoff + 32 * n;
        std::vector<uint32_t> offsets;
        std::string body;
        for (const ElfSegment &seg : segments) {
            offsets.push_back(data_off + static_cast<uint32_t>(body.size()));
            body.append(seg.data.begin(), seg.data.end());
        }
        // The length is given because the literal starts with a NUL, which would otherwise end it
        // at once. These 11 bytes put .s0 at offset 11 and .s1 at 15.
        std::string shstrtab = std::string("\0.shstrtab\0", 11);
        std::vector<uint32_t> names;
        for (uint32_t i = 0; i < n; i++) {
            names.push_back(static_cast<uint32_t>(shstrtab.size()));
            shstrtab += ".s" + std::to_string(i);
            shstrtab += '\0';
        }
        uint32_t shstr_off = data_off + static_cast<uint32_t>(body.size());
        uint32_t shoff = 0;
        if (with_sections) {
            body += shstrtab;
            shoff = data_off + static_cast<uint32_t>(body.size());
        }

        // Split in two because E is a hex digit and would be taken into the \x escape.
        out += "\x7F"
               "ELF";
        out += char(elf_class);
        out += char(big_endian ? 2 : 1);
        out += char(1);
        out.append(9, '\0');
        put16(out, 2);  // e_type: executable
        put16(out, 40); // e_machine
        put32(out, 1);  // e_version
        put32(out, 0);  // e_entry
        put32(out, zero_phoff ? 0 : phoff);
        put32(out, shoff);
        put32(out, 0); // e_flags
        put16(out, 52);
        put16(out, 32);
        put16(out, n);
        put16(out, with_sections ? 40 : 0);
        // A null section, one per segment and the name table make n + 2; the name table is last,
        // at index n + 1.
        put16(out, with_sections ? n + 2 : 0);
        put16(out, with_sections ? n + 1 : 0);

        for (uint32_t i = 0; i < n; i++) {
            const ElfSegment &seg = segments[i];
            uint32_t size = static_cast<uint32_t>(seg.data.size());
            put32(out, seg.type);
            put32(out, seg.offset_override != UINT32_MAX ? seg.offset_override : offsets[i]);
            put32(out, seg.vaddr);
            put32(out, seg.paddr);
            put32(out, seg.filesz_override != UINT32_MAX ? seg.filesz_override : size);
            put32(out, seg.memsz ? seg.memsz : size);
            put32(out, 5);
            put32(out, 4);
        }
        out += body;

        if (with_sections) {
            // ELF reserves section 0 as an all-zero entry.
            out.append(40, '\0');
            for (uint32_t i = 0; i < n; i++) {
                const ElfSegment &seg = segments[i];
                put32(out, names[i]);
                put32(out, 1); // SHT_PROGBITS
                put32(out, 6); // SHF_ALLOC | SHF_EXECINSTR
                // Sections carry the virtual address; objcopy gets the load address from the
                // program header that covers the same bytes.
                put32(out, seg.vaddr);
                put32(out, offsets[i]);
                put32(out, static_cast<uint32_t>(seg.data.size()));
                put32(out, 0);
                put32(out, 0);
                put32(out, 1);
                put32(out, 0);
            }
            // Offset 1 skips the leading NUL and finds ".shstrtab".
            put32(out, 1);
            put32(out, 3); // SHT_STRTAB
            put32(out, 0);
            put32(out, 0);
            put32(out, shstr_off);
            put32(out, static_cast<uint32_t>(shstrtab.size()));
            put32(out, 0);
            put32(out, 0);
            put32(out, 1);
            put32(out, 0);
        }
        return out;
    }
};

// Steps of 7 wrap at 256 and run through 256 different bytes before repeating, so data shifted by
// a few bytes does not compare equal. pattern(3, 1) is 1, 8, 15.
inline std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Runs a shell command; true when it exits with status 0.
inline bool run_command(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// A file that cannot be opened gives the same empty string as an empty one, so callers compare the
// size with what they expect.
inline std::string read_file(const std::string &path)
{
    std::string out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return out;
    char buf[65536];
    size_t len;
    while ((len = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, len);
    fclose(fp);
    return out;
}

} // namespace orbfw_test

#endif
