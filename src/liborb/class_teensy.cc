// SPDX-License-Identifier: MIT
/*
 * The Teensy device class: Teensy boards in their running shapes (USB serial, Seremu
 * serial-over-HID, RawHID) and in the HalfKay bootloader.
 *
 * A running board never tells its exact model; the bootloader does, through the usage of
 * its HID interface. The running and bootloader shapes of one board use different serial
 * number conventions (decimal while running, hexadecimal and a tenth of the running
 * number in the bootloader), which update_board reconciles so that both shapes stay one
 * board record.
 *
 * HalfKay writes one block per HID output report; the bootloader refuses reports while it
 * is busy (erasing after the first block, or, on the i.MX RT boards, erasing the whole flash
 * when the first block arrives), so a refused report is retried with the device library's
 * I/O error masked until a timeout.
 */

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <libkel/device.h>
#include <libkel/hid.h>
#include <libkel/serial.h>

#include "board_priv.h"
#include "common_priv.h"

namespace
{

constexpr uint16_t SEREMU_USAGE_PAGE = 0xFFC9;
constexpr uint16_t RAWHID_USAGE_PAGE = 0xFFAB;
constexpr uint16_t HALFKAY_USAGE_PAGE = 0xFF9C;

constexpr int CAP(int capability)
{
    return 1 << capability;
}

constexpr int RUNNING_SERIAL_CAPS = CAP(ORB_BOARD_CAPABILITY_RUN) |
                                    CAP(ORB_BOARD_CAPABILITY_REBOOT) |
                                    CAP(ORB_BOARD_CAPABILITY_SERIAL);
constexpr int HALFKAY_CAPS = CAP(ORB_BOARD_CAPABILITY_UPLOAD) | CAP(ORB_BOARD_CAPABILITY_RESET);

/* The bootloader's serial number 0x64 means that the board has none. */
constexpr unsigned long long HALFKAY_NO_SERIAL = 0x64;
/* A serial number that many boards share: it does not identify a board. */
constexpr unsigned long long SHARED_SERIAL = 12345;

constexpr size_t HALFKAY_BUFFER_SIZE = 2048;
constexpr uint32_t HALFKAY_RESET_ADDRESS = 0xFFFFFF;

constexpr int SERIAL_WRITE_TIMEOUT = 5000;
constexpr int HALFKAY_BLOCK_TIMEOUT = 3000;
constexpr int HALFKAY_RESET_TIMEOUT = 250;
/* The i.MX RT bootloader erases the flash when the first block arrives and refuses or stalls
   that report meanwhile: seconds, tens of seconds on the larger flash chips. 45 s is the
   publicly recommended wait for the first block. */
constexpr int IMXRT_FIRST_BLOCK_TIMEOUT = 45000;

/* A Seremu input report: the id byte and 64 bytes of zero-terminated text. */
constexpr size_t SEREMU_INPUT_SIZE = 65;
constexpr size_t SEREMU_TEXT_SIZE = 64;
/* A Seremu output report: the id byte and 32 bytes of zero-padded text. */
constexpr size_t SEREMU_OUTPUT_TEXT_SIZE = 32;

const uint8_t seremu_magic[] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};

/* HalfKay usage → model. Usages missing here (0x23, for one) are unknown bootloaders. */
const struct {
    uint16_t usage;
    orb_model model;
} halfkay_usage_models[] = {
    {0x1A, ORB_MODEL_TEENSYPP10}, {0x1B, ORB_MODEL_TEENSY20}, {0x1C, ORB_MODEL_TEENSYPP20},
    {0x1D, ORB_MODEL_TEENSY30},   {0x1E, ORB_MODEL_TEENSY31}, {0x1F, ORB_MODEL_TEENSY35},
    {0x20, ORB_MODEL_TEENSYLC},   {0x21, ORB_MODEL_TEENSY32}, {0x22, ORB_MODEL_TEENSY36},
    {0x24, ORB_MODEL_TEENSY40},   {0x25, ORB_MODEL_TEENSY41}, {0x26, ORB_MODEL_TEENSYMM},
};

struct halfkay_params {
    orb_model model;
    /* Flash offered to programs, and the unit of one write report. */
    size_t code_size;
    size_t block_size;
    /* Report layout (1, 2 or 3). */
    int version;
    bool experimental;
    /* Device address at which the model's programs are linked; the HalfKay address of a
       block is its offset from there. */
    uint32_t image_base;
    /* How long the first block may be refused. */
    int first_block_timeout;
};

const halfkay_params halfkay_models[] = {
    {ORB_MODEL_TEENSYPP10, 64512, 256, 1, true, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY20, 32256, 128, 1, true, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSYPP20, 130048, 256, 2, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY30, 131072, 1024, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY31, 262144, 1024, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSYLC, 63488, 512, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY32, 262144, 1024, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY35, 524288, 1024, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY36, 1048576, 1024, 3, false, 0, HALFKAY_BLOCK_TIMEOUT},
    /* i.MX RT1062 boards: 1984, 7936 and 16128 KiB of flash for programs. */
    {ORB_MODEL_TEENSY40, 2031616, 1024, 3, false, ORB_FIRMWARE_FLASH_WINDOW,
     IMXRT_FIRST_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSY41, 8126464, 1024, 3, false, ORB_FIRMWARE_FLASH_WINDOW,
     IMXRT_FIRST_BLOCK_TIMEOUT},
    {ORB_MODEL_TEENSYMM, 16515072, 1024, 3, false, ORB_FIRMWARE_FLASH_WINDOW,
     IMXRT_FIRST_BLOCK_TIMEOUT},
};

const halfkay_params *find_params(orb_model model)
{
    for (const halfkay_params &params : halfkay_models) {
        if (params.model == model)
            return &params;
    }
    return nullptr;
}

const char *model_name(orb_model model)
{
    if (model < 0 || (unsigned int)model >= orb_models_count)
        return "?";
    return orb_models[model].name;
}

bool is_seremu(const kel_device *dev)
{
    return kel_device_get_type(dev) == KEL_DEVICE_HID &&
           kel_device_get_hid_usage_page(dev) == SEREMU_USAGE_PAGE;
}

/* A model that the bootloader names, as opposed to the placeholder of a running board. */
bool is_real_model(orb_model model)
{
    return find_params(model) != nullptr;
}

orb_model find_usage_model(uint16_t usage)
{
    for (const auto &row : halfkay_usage_models) {
        if (row.usage == usage)
            return row.model;
    }
    return ORB_MODEL_GENERIC;
}

/* Upload and reset are refused on the experimental models unless the user opted in. */
int check_experimental(const halfkay_params &params)
{
    if (params.experimental && !getenv("ORBKIT_EXPERIMENTAL_BOARDS"))
        return orb_error(ORB_ERROR_UNSUPPORTED,
                         "Support for %s boards is experimental, set environment "
                         "variableORBKIT_EXPERIMENTAL_BOARDS to any value to enable support for "
                         "them",
                         model_name(params.model));
    return 0;
}

const halfkay_params *interface_params(const orb_board_interface *iface)
{
    const halfkay_params *params = find_params(iface->model);
    if (!params)
        orb_error(ORB_ERROR_UNSUPPORTED, "Cannot use HalfKay with %s", model_name(iface->model));
    return params;
}

char *format_text(const char *fmt, const char *a, const char *b)
{
    char buf[ORB_MESSAGE_BUFFER_SIZE];
    snprintf(buf, sizeof(buf), fmt, a, b);
    return strdup(buf);
}

bool same_text(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

/* Sends one HalfKay write report (or, with address 0xFFFFFF and no data, the reset
 * command) on the interface's port, retrying while the bootloader refuses it, for at most
 * timeout ms. A removed device fails the same way as a refused report, but is not worth a
 * retry: it ends the send at once. */
int halfkay_send(orb_board_interface *iface, int version, size_t block_size, uint32_t address,
                 const uint8_t *data, size_t size, int timeout)
{
    uint8_t buf[HALFKAY_BUFFER_SIZE] = {0};
    size_t header;

    switch (version) {
    case 1:
        buf[1] = (uint8_t)(address & 0xFF);
        buf[2] = (uint8_t)((address >> 8) & 0xFF);
        header = 2;
        break;
    case 2:
        buf[1] = (uint8_t)((address >> 8) & 0xFF);
        buf[2] = (uint8_t)((address >> 16) & 0xFF);
        header = 2;
        break;
    case 3:
        buf[1] = (uint8_t)(address & 0xFF);
        buf[2] = (uint8_t)((address >> 8) & 0xFF);
        buf[3] = (uint8_t)((address >> 16) & 0xFF);
        header = 64;
        break;
    default:
        return orb_error(ORB_ERROR_UNSUPPORTED, "Unknown HalfKay version %d", version);
    }
    if (1 + header + block_size > sizeof(buf) || size > block_size)
        return orb_error(ORB_ERROR_PARAMETER, "HalfKay block of %zu bytes does not fit", size);
    if (size)
        memcpy(buf + 1 + header, data, size);
    size_t report_size = 1 + header + block_size;

    kel_port *port = iface->port;
    uint64_t start = orb_millis();
    kel_error_mask(KEL_ERROR_IO);
    ssize_t r = kel_hid_write(port, buf, report_size);
    while (r == KEL_ERROR_IO) {
        if (kel_hid_is_removed(port)) {
            kel_error_unmask();
            return orb_error(ORB_ERROR_NOT_FOUND, "Board '%s' has disappeared",
                             orb_board_get_tag(iface->board));
        }
        if (orb_adjust_timeout(timeout, start) == 0) {
            kel_error_unmask();
            return orb_error(ORB_ERROR_IO, "%s", kel_error_last_message());
        }
        orb_delay(10);
        r = kel_hid_write(port, buf, report_size);
    }
    kel_error_unmask();

    if (r < 0)
        return orb_libkel_translate_error((int)r);
    return 0;
}

} // namespace

/* ---------------------------------------------------------------------------------------- */

static int teensy_load_interface(orb_board_interface *iface)
{
    kel_device *dev = iface->dev;

    if (kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        iface->name = "Serial";
        iface->capabilities |= RUNNING_SERIAL_CAPS;
        iface->model = ORB_MODEL_TEENSY;
    } else if (kel_device_get_type(dev) == KEL_DEVICE_HID) {
        uint16_t page = kel_device_get_hid_usage_page(dev);
        uint16_t usage = kel_device_get_hid_usage(dev);

        switch (page) {
        case SEREMU_USAGE_PAGE:
            iface->name = "Seremu";
            iface->capabilities |= RUNNING_SERIAL_CAPS;
            iface->model = ORB_MODEL_TEENSY;
            break;
        case RAWHID_USAGE_PAGE:
            iface->name = "RawHID";
            iface->capabilities |= CAP(ORB_BOARD_CAPABILITY_RUN);
            iface->model = ORB_MODEL_TEENSY;
            break;
        case HALFKAY_USAGE_PAGE:
            iface->name = "HalfKay";
            iface->model = find_usage_model(usage);
            if (iface->model != ORB_MODEL_GENERIC) {
                iface->capabilities |= HALFKAY_CAPS;
                orb_log(ORB_LOG_DEBUG, "Identified '%s' with usage value 0x%hx",
                        model_name(iface->model), usage);
            } else {
                iface->model = ORB_MODEL_TEENSY;
                orb_log(ORB_LOG_DEBUG, "Unknown %s model with usage value 0x%hx",
                        model_name(ORB_MODEL_TEENSY), usage);
            }
            break;
        default:
            return 0;
        }
    } else {
        return 0;
    }

    iface->cls = &_orb_teensy_class_vtable;
    if (!iface->model)
        iface->model = ORB_MODEL_TEENSY;
    return 1;
}

namespace
{

/* Whether a Teensy interface of @p iface_model fits a board of @p board_model, and the model
 * the board then takes (-1: unchanged). A running interface fits any board, the bootloader
 * only a board of its own model or of a model not known yet. */
bool fits_model(orb_model iface_model, orb_model board_model, bool new_board, orb_model *rset)
{
    *rset = -1;
    if (is_real_model(iface_model)) {
        if (!new_board && board_model != ORB_MODEL_TEENSY && board_model != iface_model)
            return false;
        *rset = iface_model;
    } else if (board_model == ORB_MODEL_GENERIC) {
        *rset = ORB_MODEL_TEENSY;
    }
    return true;
}

/* How an interface's serial number relates to the board's. */
enum class serial_relation {
    /* Different boards. */
    OTHER,
    /* The same board: the interface's number is the board's (or the board has none). */
    SAME,
    /* The same board, whose program still uses the old convention: its running number
     * shows in the bootloader, where it reads as ten times that number. */
    OLD_PROGRAM_IN_BOOTLOADER,
    /* That board back from the bootloader: it keeps the identity it had there. */
    OLD_PROGRAM_RUNNING,
};

serial_relation relate_serials(unsigned long long serial, bool bootloader,
                               const char *board_serial_text, const char *serial_text)
{
    if (!serial || !board_serial_text || strcmp(board_serial_text, serial_text) == 0)
        return serial_relation::SAME;
    unsigned long long board_serial = strtoull(board_serial_text, nullptr, 10);
    if (bootloader)
        return board_serial <= ULLONG_MAX / 10 && serial == board_serial * 10
                   ? serial_relation::OLD_PROGRAM_IN_BOOTLOADER
                   : serial_relation::OTHER;
    return serial <= ULLONG_MAX / 10 && board_serial == serial * 10
               ? serial_relation::OLD_PROGRAM_RUNNING
               : serial_relation::OTHER;
}

/* The strings an update gives the board, allocated before anything changes so that a
 * memory failure leaves the board as it was. Whatever is not handed over is freed. */
struct identity_strings {
    char *serial = nullptr;
    char *description = nullptr;
    char *id = nullptr;

    identity_strings() = default;
    identity_strings(const identity_strings &) = delete;
    identity_strings &operator=(const identity_strings &) = delete;
    ~identity_strings()
    {
        free(serial);
        free(description);
        free(id);
    }
};

/* Prepares the board's new strings; the fields that stay as they are remain null. */
int prepare_identity(const orb_board *board, const char *serial_text, bool set_serial,
                     const char *description, bool new_id, identity_strings *out)
{
    const char *board_serial = _orb_board_load_string(board->serial_number);
    const char *board_description = _orb_board_load_string(board->description);
    const char *board_id = _orb_board_load_string(board->id);

    if (set_serial && !same_text(board_serial, serial_text) && !(out->serial = strdup(serial_text)))
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    if (description && !same_text(board_description, description) &&
        !(out->description = strdup(description)))
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    if (new_id) {
        out->id =
            format_text("%s-%s", *serial_text ? serial_text : "?", model_name(ORB_MODEL_TEENSY));
        if (!out->id)
            return orb_error(ORB_ERROR_MEMORY, nullptr);
        if (same_text(board_id, out->id)) {
            free(out->id);
            out->id = nullptr;
        }
    }
    return 0;
}

void commit_identity(orb_board *board, orb_model model, identity_strings *strings)
{
    if (model >= 0)
        board->model = model;
    if (strings->serial)
        _orb_board_replace_string(board, &board->serial_number, strings->serial);
    if (strings->description)
        _orb_board_replace_string(board, &board->description, strings->description);
    if (strings->id)
        _orb_board_replace_string(board, &board->id, strings->id);
    strings->serial = strings->description = strings->id = nullptr;
}

} // namespace

unsigned long long _orb_teensy_serial_number(const char *text, bool bootloader)
{
    if (!text || !*text)
        return 0;
    for (const char *c = text; *c; c++) {
        bool digit = *c >= '0' && *c <= '9';
        bool hex_letter = (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F');
        if (!digit && !(bootloader && hex_letter))
            return 0;
    }

    errno = 0;
    unsigned long long serial = strtoull(text, nullptr, bootloader ? 16 : 10);
    if (errno)
        return 0;
    if (bootloader) {
        if (serial == HALFKAY_NO_SERIAL)
            return 0;
        if (serial < 10000000)
            serial *= 10;
    }
    return serial;
}

static int teensy_update_board(orb_board_interface *iface, orb_board *board, bool new_board)
{
    bool bootloader = is_real_model(iface->model);
    orb_model set_model;
    if (!fits_model(iface->model, board->model, new_board, &set_model))
        return 0;

    unsigned long long serial =
        _orb_teensy_serial_number(kel_device_get_serial_number(iface->dev), bootloader);
    char serial_text[32] = "";
    if (serial)
        snprintf(serial_text, sizeof(serial_text), "%llu", serial);

    /* Only this thread replaces the board's strings, so each is read once and stays put. */
    const char *board_serial = _orb_board_load_string(board->serial_number);
    serial_relation relation = relate_serials(serial, bootloader, board_serial, serial_text);
    if (relation == serial_relation::OTHER)
        return 0;
    bool keep_board_serial = relation == serial_relation::OLD_PROGRAM_RUNNING;

    /* Description: the running program's product string; "HalfKay" only for a board that
     * has none yet. */
    const char *description = nullptr;
    if (!bootloader) {
        description = kel_device_get_product(iface->dev);
        if (!description)
            description = model_name(ORB_MODEL_TEENSY);
    } else if (!_orb_board_load_string(board->description)) {
        description = "HalfKay";
    }

    identity_strings strings;
    bool new_id = !_orb_board_load_string(board->id) || (serial && !keep_board_serial);
    int r = prepare_identity(board, serial_text, serial && !keep_board_serial, description, new_id,
                             &strings);
    if (r < 0)
        return r;

    if (relation == serial_relation::OLD_PROGRAM_IN_BOOTLOADER) {
        const char *tag = orb_board_get_tag(board);
        orb_log(ORB_LOG_WARNING, "Upgrade board '%s' with recent Teensyduino version",
                tag ? tag : orb_board_get_id(board));
    }
    commit_identity(board, set_model, &strings);
    if (serial && serial != SHARED_SERIAL)
        iface->capabilities |= CAP(ORB_BOARD_CAPABILITY_UNIQUE);
    return 1;
}

namespace
{

/* Only the serial interfaces (USB serial, Seremu) are read. The others (HalfKay, RawHID)
 * are only written, so they open without the reader thread and the notification pipe
 * that a port for reading costs. */
kel_port_mode interface_port_mode(const orb_board_interface *iface)
{
    if (kel_device_get_type(iface->dev) == KEL_DEVICE_HID &&
        !(iface->capabilities & CAP(ORB_BOARD_CAPABILITY_SERIAL)))
        return KEL_PORT_MODE_WRITE;
    return KEL_PORT_MODE_RW;
}

} // namespace

static int teensy_open_interface(orb_board_interface *iface)
{
    kel_port *port;
    int r = kel_port_open(iface->dev, interface_port_mode(iface), &port);
    if (r < 0)
        return orb_libkel_translate_error(r);

    if (kel_device_get_type(iface->dev) == KEL_DEVICE_SERIAL) {
        kel_serial_config config = {};
        config.baudrate = 115200;
        /* Reported by the device library; the port stays usable at its current rate. */
        kel_serial_set_config(port, &config);
    }

    iface->port = port;
    iface->serial_pending_off = 0;
    iface->serial_pending_len = 0;
    return 0;
}

static void teensy_close_interface(orb_board_interface *iface)
{
    kel_port_close(iface->port);
    iface->port = nullptr;
    iface->serial_pending_off = 0;
    iface->serial_pending_len = 0;
}

/* Hands out Seremu text kept from an earlier report, as much as fits. */
static size_t take_pending(orb_board_interface *iface, char *buf, size_t size)
{
    size_t len = iface->serial_pending_len - iface->serial_pending_off;
    if (len > size)
        len = size;
    memcpy(buf, iface->serial_pending + iface->serial_pending_off, len);
    iface->serial_pending_off += (unsigned int)len;
    if (iface->serial_pending_off >= iface->serial_pending_len)
        iface->serial_pending_off = iface->serial_pending_len = 0;
    return len;
}

static ssize_t teensy_serial_read(orb_board_interface *iface, char *buf, size_t size, int timeout)
{
    kel_device *dev = iface->dev;

    if (kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        ssize_t r = kel_serial_read(iface->port, (uint8_t *)buf, size, timeout);
        if (r < 0)
            return orb_libkel_translate_error((int)r);
        return r;
    }
    if (!is_seremu(dev) || !size)
        return 0;

    /* A report holds up to 64 bytes of text; what does not fit the caller's buffer is kept
     * for the next read instead of being lost. */
    if (iface->serial_pending_len)
        return (ssize_t)take_pending(iface, buf, size);

    uint8_t report[SEREMU_INPUT_SIZE];
    ssize_t r = kel_hid_read(iface->port, report, sizeof(report), timeout);
    if (r < 0)
        return orb_libkel_translate_error((int)r);
    if (r < 2)
        return 0;

    const uint8_t *text = report + 1;
    size_t max = (size_t)r - 1;
    if (max > SEREMU_TEXT_SIZE)
        max = SEREMU_TEXT_SIZE;
    const void *end = memchr(text, 0, max);
    size_t len = end ? (size_t)((const uint8_t *)end - text) : max;

    size_t copy = len < size ? len : size;
    memcpy(buf, text, copy);
    if (copy < len) {
        memcpy(iface->serial_pending, text + copy, len - copy);
        iface->serial_pending_off = 0;
        iface->serial_pending_len = (unsigned int)(len - copy);
    }
    return (ssize_t)copy;
}

static ssize_t teensy_serial_write(orb_board_interface *iface, const char *buf, size_t size)
{
    kel_device *dev = iface->dev;

    if (kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        ssize_t r = kel_serial_write(iface->port, (const uint8_t *)buf, size, SERIAL_WRITE_TIMEOUT);
        if (r < 0)
            return orb_libkel_translate_error((int)r);
        if (!r && size)
            return orb_error(ORB_ERROR_IO, "Timed out while writing to '%s'",
                             kel_device_get_path(dev));
        return r;
    }
    if (!is_seremu(dev))
        return 0;

    size_t total = 0;
    while (total < size) {
        uint8_t report[1 + SEREMU_OUTPUT_TEXT_SIZE] = {0};
        size_t piece = size - total;
        if (piece > SEREMU_OUTPUT_TEXT_SIZE)
            piece = SEREMU_OUTPUT_TEXT_SIZE;
        memcpy(report + 1, buf + total, piece);

        ssize_t r = kel_hid_write(iface->port, report, sizeof(report));
        if (r < 0)
            return orb_libkel_translate_error((int)r);
        if (!r)
            break;
        total += piece;
    }
    return (ssize_t)total;
}

static int teensy_upload(orb_board_interface *iface, const orb_firmware *fw,
                         orb_upload_progress_func *progress, void *udata)
{
    const halfkay_params *params = interface_params(iface);
    if (!params)
        return ORB_ERROR_UNSUPPORTED;
    int r = check_experimental(*params);
    if (r < 0)
        return r;
    if (fw->size > params->code_size)
        return orb_error(ORB_ERROR_RANGE, "Firmware is too big for %s", model_name(params->model));
    /* An image linked at 0 holds flash offsets, which suit every model; one linked at the
       flash window suits only the models whose programs live there. */
    if (fw->base && fw->base != params->image_base)
        return orb_error(ORB_ERROR_RANGE,
                         "Firmware '%s' is linked at 0x%08X, outside the flash of %s", fw->name,
                         (unsigned int)fw->base, model_name(params->model));

    if (progress) {
        r = progress(iface->board, fw, 0, params->code_size, udata);
        if (r)
            return r;
    }

    for (size_t address = 0; address < fw->size; address += params->block_size) {
        size_t len = fw->size - address;
        if (len > params->block_size)
            len = params->block_size;

        r = halfkay_send(iface, params->version, params->block_size, (uint32_t)address,
                         fw->image + address, len,
                         address ? HALFKAY_BLOCK_TIMEOUT : params->first_block_timeout);
        if (r < 0)
            return r;
        /* The bootloader erases the flash after the first block. */
        orb_delay(address ? 20 : 200);

        if (progress) {
            r = progress(iface->board, fw, address + len, params->code_size, udata);
            if (r)
                return r;
        }
    }

    return 0;
}

static int teensy_reset(orb_board_interface *iface)
{
    const halfkay_params *params = interface_params(iface);
    if (!params)
        return ORB_ERROR_UNSUPPORTED;
    int r = check_experimental(*params);
    if (r < 0)
        return r;

    return halfkay_send(iface, params->version, params->block_size, HALFKAY_RESET_ADDRESS, nullptr,
                        0, HALFKAY_RESET_TIMEOUT);
}

static int teensy_reboot(orb_board_interface *iface)
{
    kel_device *dev = iface->dev;

    if (is_seremu(dev)) {
        ssize_t r = kel_hid_send_feature_report(iface->port, seremu_magic, sizeof(seremu_magic));
        if (r < 0)
            return orb_libkel_translate_error((int)r);
        return 0;
    }
    if (kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        kel_serial_config config = {};
        config.baudrate = 134;
        int r = kel_serial_set_config(iface->port, &config);
        if (r < 0)
            return orb_libkel_translate_error(r);

        /* The program reboots as soon as it sees the rate; restoring it is a courtesy to
         * whatever still holds the line. */
        config.baudrate = 115200;
        kel_error_mask(KEL_ERROR_SYSTEM);
        kel_serial_set_config(iface->port, &config);
        kel_error_unmask();
        return 0;
    }

    return ORB_ERROR_UNSUPPORTED;
}

extern const orb_class _orb_teensy_class_vtable = {
    .load_interface = teensy_load_interface,
    .update_board = teensy_update_board,
    .identify_models = _orb_teensy_identify_models,
    .open_interface = teensy_open_interface,
    .close_interface = teensy_close_interface,
    .serial_read = teensy_serial_read,
    .serial_write = teensy_serial_write,
    .upload = teensy_upload,
    .reset = teensy_reset,
    .reboot = teensy_reboot,
};
