// SPDX-License-Identifier: MIT
/*
 * The models a virtual Teensy can be, and the names of its models, shapes and programs as
 * the board lists of the environment spell them.
 */

#include "virtual_teensy.h"

namespace kel_virtual
{

// A row starts with the display name and the key, and find_teensy_model() accepts either. Keys
// must be written in lower case without spaces, because the lookup compares them as they stand.
// Flash sizes are in bytes: 1984 KiB is 1984 * 1024 = 2031616.
const TeensyModel teensy_models[] = {
    {"Teensy++ 1.0", "teensy++1.0", 0x1A, 64512, 256, 1},
    {"Teensy 2.0", "teensy2.0", 0x1B, 32256, 128, 1},
    {"Teensy++ 2.0", "teensy++2.0", 0x1C, 130048, 256, 2},
    {"Teensy 3.0", "teensy3.0", 0x1D, 131072, 1024, 3},
    {"Teensy 3.1", "teensy3.1", 0x1E, 262144, 1024, 3},
    {"Teensy LC", "teensylc", 0x20, 63488, 512, 3},
    {"Teensy 3.2", "teensy3.2", 0x21, 262144, 1024, 3},
    {"Teensy 3.5", "teensy3.5", 0x1F, 524288, 1024, 3},
    {"Teensy 3.6", "teensy3.6", 0x22, 1048576, 1024, 3},
    // The i.MX RT1062 boards: 1984, 7936 and 16128 KiB of flash for programs.
    {"Teensy 4.0", "teensy4.0", 0x24, 2031616, 1024, 3},
    {"Teensy 4.1", "teensy4.1", 0x25, 8126464, 1024, 3},
    {"Teensy MicroMod", "micromod", 0x26, 16515072, 1024, 3},
};
const size_t teensy_models_count = sizeof(teensy_models) / sizeof(teensy_models[0]);

namespace
{

std::string lower_without_spaces(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ')
            continue;
        // Changes ASCII letters alone, whatever the locale; digits, '+' and '.' pass through.
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

} // namespace

const TeensyModel *find_teensy_model(std::string_view name)
{
    // "Teensy 4.0" becomes "teensy4.0" and equals a key. "Teensy MicroMod" becomes
    // "teensymicromod", which is not the key "micromod" but equals the display name reduced the
    // same way.
    std::string key = lower_without_spaces(name);
    for (size_t i = 0; i < teensy_models_count; i++) {
        if (key == teensy_models[i].key || key == lower_without_spaces(teensy_models[i].name))
            return &teensy_models[i];
    }
    return nullptr;
}

const char *teensy_shape_name(TeensyShape shape)
{
    // Without a default label, a compiler that checks switches over enums can point out a shape
    // missing here; "?" is left for values outside the enum.
    switch (shape) {
    case TeensyShape::UNPLUGGED:
        return "unplugged";
    case TeensyShape::SERIAL:
        return "serial";
    case TeensyShape::SEREMU:
        return "seremu";
    case TeensyShape::RAWHID:
        return "rawhid";
    case TeensyShape::BOOTLOADER:
        return "bootloader";
    }
    return "?";
}

const char *teensy_program_name(TeensyProgram program)
{
    switch (program) {
    case TeensyProgram::SILENT:
        return "silent";
    case TeensyProgram::ECHO:
        return "echo";
    case TeensyProgram::HELLO:
        return "hello";
    }
    return "?";
}

std::optional<TeensyShape> parse_teensy_shape(std::string_view name)
{
    // UNPLUGGED is left out, so "unplugged" does not parse although teensy_shape_name() spells it.
    // The match is exact: "Serial" gives no shape, unlike the case-blind model names.
    for (auto shape :
         {TeensyShape::SERIAL, TeensyShape::SEREMU, TeensyShape::RAWHID, TeensyShape::BOOTLOADER}) {
        if (name == teensy_shape_name(shape))
            return shape;
    }
    return std::nullopt;
}

} // namespace kel_virtual
