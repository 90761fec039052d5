// SPDX-License-Identifier: MIT
/*
 * Virtual Teensy boards on the virtual bus (virtual_bus.h).
 *
 * A board has a running shape (a USB serial interface, a Seremu HID interface, or a RawHID
 * interface beside a Seremu one; vendor 0x16c0; decimal serial number) and the HalfKay
 * bootloader shape (product 0x0478, usage page 0xFF9C, the model's usage, serial number in
 * the bootloader's hexadecimal convention). A running board goes to its bootloader when
 * the host sets its serial line to 134 baud or sends the Seremu reboot feature report; the
 * bootloader checks every write report against the model (length, header, block
 * alignment), writes accepted blocks into a virtual flash (erased on the first block) and
 * leaves for the running shape on the reset command. Each change of shape unplugs the
 * board at once and plugs the new shape after the re-enumeration delay.
 *
 * A running board may run a program that talks on its text channel (the serial line, or
 * the Seremu interface): it echoes what the host sends, or prints a numbered line at a
 * fixed interval. The program belongs to the board, so it starts again after each upload
 * and reset, as a flashed program would.
 *
 * C++ only. Every method may be called from any thread.
 */

#ifndef KELSIM_VIRTUAL_TEENSY_H
#define KELSIM_VIRTUAL_TEENSY_H

#include <kelsim/virtual_bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel_virtual
{

/* What a virtual board knows of its own model. */
struct TeensyModel {
    /* Display name, as printed on the board ("Teensy 3.2"). */
    const char *name;
    /* The name in ORBKIT_VIRTUAL_BOARDS: lower case, no spaces ("teensy3.2"). */
    const char *key;
    /* HID usage of its HalfKay interface. */
    uint16_t usage;
    /* Flash offered to programs (the virtual flash size) and the write block. */
    size_t code_size;
    size_t block_size;
    /* HalfKay report layout: 1, 2 or 3. */
    int halfkay_version;
};

/* The twelve models a virtual board can be, oldest first. */
extern KELSIM_API const TeensyModel teensy_models[];
extern KELSIM_API const size_t teensy_models_count;
/* Looks a model up by key or display name, case-insensitively and ignoring spaces
   ("Teensy 3.2", "teensy3.2", "TEENSYLC", "micromod", "Teensy MicroMod"); null when
   unknown. */
KELSIM_API const TeensyModel *find_teensy_model(std::string_view name);

enum class TeensyShape {
    UNPLUGGED,  /* not on the bus (before plug(), after unplug(), while re-enumerating) */
    SERIAL,     /* running, USB serial interface (product 0x0483) */
    SEREMU,     /* running, Seremu HID interface (product 0x0482) */
    RAWHID,     /* running, RawHID interface 0 plus Seremu interface 1 (product 0x0486) */
    BOOTLOADER, /* HalfKay (product 0x0478) */
};
/* "unplugged", "serial", "seremu", "rawhid", "bootloader". */
KELSIM_API const char *teensy_shape_name(TeensyShape shape);
/* Inverse of teensy_shape_name() for the four pluggable shapes. */
KELSIM_API std::optional<TeensyShape> parse_teensy_shape(std::string_view name);

/* What the running board does on its text channel. */
enum class TeensyProgram {
    SILENT, /* says nothing; print() still sends text */
    ECHO,   /* sends back what the host writes, as it arrives */
    HELLO,  /* prints "hello N\r\n" every hello_interval, N = 1, 2, ... from each start */
};
/* "silent", "echo", "hello". */
KELSIM_API const char *teensy_program_name(TeensyProgram program);

struct TeensyOptions {
    /* Required. */
    const TeensyModel *model = nullptr;
    /* Shape taken by plug(); also the running shape the bootloader returns to (a board
       created in BOOTLOADER returns to SERIAL). */
    TeensyShape shape = TeensyShape::SERIAL;
    /* Running (decimal) serial number; 0 picks a distinct multiple of 10. */
    uint32_t serial = 0;
    /* How the bootloader shows the serial number S: false shows S / 10 in hexadecimal
       (boards whose S is a multiple of 10), true shows S itself in hexadecimal (the older
       convention). Unset: false when S is a multiple of 10, else true. */
    std::optional<bool> legacy_serial;
    /* "usb-1-N"; empty picks a free "usb-1-N" location. */
    std::string location;
    /* Time between leaving one shape and appearing in the next. */
    std::chrono::milliseconds reenumerate_delay{20};
    /* Time the bootloader refuses writes after the first block (erasing the flash). */
    std::chrono::milliseconds erase_time{0};
    /* Time the bootloader refuses the first block itself, from the first time that block is
       offered in each appearance: the i.MX RT bootloader erases the flash when the first
       block arrives and refuses it until it is done. */
    std::chrono::milliseconds first_block_erase{0};
    /* RAWHID shape: also present the Seremu interface (as real boards do). */
    bool rawhid_with_seremu = true;
    /* The running program, kept across uploads and resets. */
    TeensyProgram program = TeensyProgram::SILENT;
    /* HELLO: time from the program's start to its first line, and between lines (at
       least 1 ms). */
    std::chrono::milliseconds hello_interval{1000};
    /* The running program ignores the 134-baud and Seremu reboot requests (see
       set_ignore_reboot()). */
    bool ignore_reboot = false;
    /* The USB product string of the running shapes; unset: each shape's usual one. */
    std::optional<std::string> product;
};

class KELSIM_API VirtualTeensy : public std::enable_shared_from_this<VirtualTeensy>
{
public:
    /* Creates a board (not plugged yet). Null, with a reason in @error, when the options
       are invalid (no model, location that cannot be encoded, UNPLUGGED shape). */
    static std::shared_ptr<VirtualTeensy> create(const TeensyOptions &options,
                                                 std::string *error = nullptr);
    /* Unplugs the board. */
    ~VirtualTeensy();

    const TeensyModel &model() const { return *model_; }
    uint32_t serial_number() const { return serial_; }
    /* The serial number text the board shows in @shape. */
    std::string serial_text(TeensyShape shape) const;
    const std::string &location() const { return location_; }

    /* Plugs the board in its configured shape (or @shape), at once. Returns false when it
       is already on the bus or a pseudo-terminal cannot be opened. */
    bool plug();
    bool plug(TeensyShape shape);
    /* Pulls the board out (cancels a pending re-enumeration). */
    void unplug();
    /* The same moves later, as a person at the bench would make them while a command
       runs: each call posts one move @delay from now, done unless the board is freed
       first. plug_later() plugs the board in its configured shape unless it is on the bus
       then; replug_later() pulls it out (when it is in) and plugs it in its configured
       shape after the re-enumeration delay, a fresh appearance; press_button_later()
       presses the button (see press_button()). */
    void plug_later(std::chrono::milliseconds delay);
    void unplug_later(std::chrono::milliseconds delay);
    void replug_later(std::chrono::milliseconds delay);
    void press_button_later(std::chrono::milliseconds delay);
    /* Starts the program @delay from now when the board is in its bootloader then, as a
       reset command sent by another program does. */
    void reset_later(std::chrono::milliseconds delay);
    /* Presses the button every @period from now on, for as long as the board exists (a
       press while the board is in its bootloader or unplugged does nothing). */
    void press_button_every(std::chrono::milliseconds period);

    TeensyShape shape() const;
    /* Waits until the board is in @shape, at most @timeout; true when it is. */
    bool wait_for_shape(TeensyShape shape, std::chrono::milliseconds timeout) const;
    /* Number of completed shape changes (plugs), to wait for a fresh appearance. */
    unsigned plug_count() const;
    bool wait_for_plug_count(unsigned count, std::chrono::milliseconds timeout) const;

    /* The button: sends a running board to its bootloader, even when reboot requests are
       ignored. */
    void press_button();
    /* Makes the running program ignore the 134-baud and Seremu reboot requests. */
    void set_ignore_reboot(bool ignore);
    void set_reenumerate_delay(std::chrono::milliseconds delay);
    void set_erase_time(std::chrono::milliseconds time);

    /* Faults of the bootloader's HID interface (also applied to the next bootloader
       appearance when the board is running now). */
    void refuse_writes(unsigned count);
    void refuse_writes_for(std::chrono::milliseconds duration);
    /* The bootloader vanishes (stays unplugged) after @count more accepted reports. */
    void vanish_after(unsigned count);

    /* The virtual flash (code_size bytes, erased bytes 0xFF). */
    std::vector<uint8_t> flash() const;
    /* Replaces the flash contents (the rest erased). */
    void set_flash(const std::vector<uint8_t> &data);
    /* Write reports the bootloader accepted (reset commands included) and refused. */
    unsigned accepted_reports() const;
    unsigned refused_reports() const;
    unsigned reset_count() const;
    /* Number of reboot requests seen (honoured or ignored). */
    unsigned reboot_requests() const;

    /* Running shapes: sends text to the host (serial line, or Seremu input reports of 64
       bytes). Returns false when the board is not running or has no text channel. */
    bool print(std::string_view text);
    /* Text the host wrote to the running board (serial or Seremu output reports) since
       the board was created: the last HostRecord::LIMIT bytes. wait_host_output() counts
       every byte. */
    std::string host_output() const;
    bool wait_host_output(size_t size, std::chrono::milliseconds timeout) const;
    /* Output reports the host sent to the RawHID interface, each without the ID byte. */
    std::vector<std::vector<uint8_t>> rawhid_reports() const;
    /* Sends a RawHID input report (RAWHID shape); false otherwise. */
    bool send_rawhid(const std::vector<uint8_t> &report);

    /* The USB device now on the bus (null while unplugged), for tests that look at the
       registry objects. */
    std::shared_ptr<UsbDevice> usb_device() const;

private:
    struct Impl;
    VirtualTeensy() = default;

    const TeensyModel *model_ = nullptr;
    uint32_t serial_ = 0;
    std::string location_;
    std::shared_ptr<Impl> impl_;
};

/* Creates and plugs the boards described by @list (the ORBKIT_VIRTUAL_BOARDS syntax:
   entries separated by ';', each a model key followed by optional ",key=value" settings,
   listed in virtual_env.cc and README.md). Boards with an attach_after setting are
   plugged later; the other timed settings start counting now. Returns 0 with the boards
   through @rboards, or KEL_ERROR_PARSE (reported, naming the malformed entry and
   setting) with nothing created. */
int parse_virtual_boards(std::string_view list,
                         std::vector<std::shared_ptr<VirtualTeensy>> *rboards);

/* The boards created from ORBKIT_VIRTUAL_BOARDS by enable_from_environment(). */
KELSIM_API std::vector<std::shared_ptr<VirtualTeensy>> environment_boards();

} // namespace kel_virtual

#endif
