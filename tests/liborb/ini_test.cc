// SPDX-License-Identifier: MIT
// INI reader grammar, and model patch files: explicit paths and the search locations
// (executable directory, system configuration directories, the user's), renames, match
// entries, warnings and failures.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <libkel/device_priv.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>
#include <liborb/class_priv.h>
#include <liborb/ini.h>
#include <liborb/model.h>

#include "firmware_test_support.h"

using namespace orbfw_test;

namespace
{

// One call of the walk's callback. The comparison is needed to compare whole vectors of entries in
// the tests.
struct Entry {
    std::string section;
    std::string key;
    std::string value;
    bool operator==(const Entry &o) const
    {
        return section == o.section && key == o.key && value == o.value;
    }
};
// gtest uses this to print entries in a failure; without it they would show as raw bytes.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    return os << "[" << e.section << "] '" << e.key << "' = '" << e.value << "'";
}

// udata must point to a vector of Entry. A null section means that no section has begun and is
// stored as (none), since a std::string can't be built from null. The strings are copied, so
// entries stay valid after the walk. Returning 0 lets the walk go on.
int collect(const char *section, const char *key, const char *value, void *udata)
{
    static_cast<std::vector<Entry> *>(udata)->push_back({section ? section : "(none)", key, value});
    return 0;
}

struct Walk {
    int r;
    std::vector<Entry> entries;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

Walk walk_text(const std::string &text, const char *path = "test.ini")
{
    Walk w;
    // The stream reads straight from text, which has to outlive it. Mode r doesn't write, so the
    // const buffer isn't changed through the cast.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of 0, so an empty text is read from /dev/null instead.
    if (text.empty())
        fp = fopen("/dev/null", "r");
    MessageCapture capture;
    w.r = orb_ini_walk_fp(fp, path, collect, &w.entries);
    fclose(fp);
    w.errors = capture.errors();
    w.warnings = capture.warnings();
    return w;
}

std::string parse_error(unsigned int line, const char *expected)
{
    return "Parse error (INI) on line " + std::to_string(line) + " in 'test.ini', expected " +
           expected;
}

TEST(IniTest, Grammar)
{
    struct Case {
        const char *what;
        std::string text;
        std::vector<Entry> entries;
    };
    // Rules the cases pin down: # and ; start a comment only as the first non-blank character, so
    // the value '#1 ;2' is kept. The first = splits the line, so a second one belongs to the
    // value. Blanks around sections, keys and values go, along with the carriage return; blanks
    // inside stay.
    const std::vector<Case> cases = {
        {"only comments and blank lines", "# one\n; two\n\n   \t\n\r\n  # indented\n", {}},
        {"keys before any section", "a=1\n", {{"(none)", "a", "1"}}},
        {"sections apply until the next one",
         "x = 0\n[One]\na = 1\nb = 2\n[Two]\nc = 3\n",
         {{"(none)", "x", "0"}, {"One", "a", "1"}, {"One", "b", "2"}, {"Two", "c", "3"}}},
        {"blanks inside the brackets", "[ \tDevices \t]\r\nk=v\n", {{"Devices", "k", "v"}}},
        {"blanks after the brackets", "[S]  \t\nk=v", {{"S", "k", "v"}}},
        {"empty value", "key =\nother=  \t\r\n", {{"(none)", "key", ""}, {"(none)", "other", ""}}},
        {"value keeps inner blanks and '='", "k = a b\t=c\t\n", {{"(none)", "k", "a b\t=c"}}},
        {"key keeps inner blanks", "  my key\t= v\n", {{"(none)", "my key", "v"}}},
        {"no final line end", "[S]\nk = v", {{"S", "k", "v"}}},
        {"comment markers inside a value", "k = #1 ;2\n", {{"(none)", "k", "#1 ;2"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Walk w = walk_text(c.text);
        EXPECT_EQ(w.r, 0);
        EXPECT_EQ(w.entries, c.entries);
        EXPECT_TRUE(w.errors.empty());
        EXPECT_TRUE(w.warnings.empty());
    }
}

TEST(IniTest, ParseErrorsStopAtTheirLine)
{
    struct Case {
        const char *what;
        std::string text;
        std::string message;
        // Entries handed to the callback before the bad line; they aren't taken back.
        size_t entries_before;
    };
    const std::vector<Case> cases = {
        {"comment after a section", "a=1\n[Devices] # comment\n", parse_error(2, "[section]"), 1},
        {"empty brackets", "[]\n", parse_error(1, "[section]"), 0},
        {"blank brackets", "[ \t ]\n", parse_error(1, "[section]"), 0},
        {"no closing bracket", "[Devices\n", parse_error(1, "[section]"), 0},
        {"empty key", "a=1\nb=2\n = 3\n", parse_error(3, "key = value"), 2},
        {"no '='", "\n\njust words\n", parse_error(3, "key = value"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Walk w = walk_text(c.text);
        EXPECT_EQ(w.r, ORB_ERROR_PARSE);
        EXPECT_EQ(w.entries.size(), c.entries_before);
        EXPECT_EQ(w.errors, std::vector<std::string>{c.message});
    }
}

TEST(IniTest, LongLinesAreCut)
{
    // The line is 1502 characters long. The first 1023 are kept, and after 'k=' that leaves 1021
    // for the value. The rest is dropped up to the line end, so it doesn't turn up as a line
    // without = and next is still read.
    std::string long_value(1500, 'v');
    Walk w = walk_text("k=" + long_value + "\nnext = 1\n");
    EXPECT_EQ(w.r, 0);
    ASSERT_EQ(w.entries.size(), 2u);
    EXPECT_EQ(w.entries[0].value, std::string(1021, 'v'));
    EXPECT_EQ(w.entries[1], (Entry{"(none)", "next", "1"}));
    EXPECT_EQ(w.warnings,
              std::vector<std::string>{"Line 1 in 'test.ini' truncated to 1023 characters"});

    // A line of exactly 1023 characters is whole.
    w = walk_text("k=" + std::string(1021, 'w') + "\n");
    EXPECT_EQ(w.entries.size(), 1u);
    EXPECT_TRUE(w.warnings.empty());
}

TEST(IniTest, CallbackResultStopsTheWalk)
{
    std::string text = "a=1\nb=2\nc=3\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    int calls = 0;
    // Returns 0 for a=1 and 42 for b=2. The walk must pass the 42 on as its own result and not
    // deliver c=3. The counter goes through udata, because a lambda with a capture can't become a
    // plain function pointer.
    auto stop_at_two = [](const char *, const char *, const char *, void *udata) {
        return ++*static_cast<int *>(udata) == 2 ? 42 : 0;
    };
    EXPECT_EQ(orb_ini_walk_fp(fp, nullptr, stop_at_two, &calls), 42);
    EXPECT_EQ(calls, 2);
    fclose(fp);

    MessageCapture capture;
    std::string bad = "oops\n";
    fp = fmemopen(bad.data(), bad.size(), "r");
    // collect would treat calls as a vector of entries, so this holds only while the text has no
    // valid key line before the bad one. With a null path the message names the file '?'.
    EXPECT_EQ(orb_ini_walk_fp(fp, nullptr, collect, &calls), ORB_ERROR_PARSE);
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"Parse error (INI) on line 1 in '?', "
                                                         "expected key = value"});
    fclose(fp);
}

// A FIFO would block the open until a writer comes and /dev/zero never ends: refused at
// once.
TEST(IniTest, NonRegularFilesAreRefused)
{
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo.ini").c_str(), 0600), 0);
    // A link to the device checks that the type of the target counts, not that of the link.
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.ini").c_str()), 0);
    for (const char *name : {"fifo.ini", "zero.ini", "/dev/zero"}) {
        std::string path = name[0] == '/' ? name : dir.file(name);
        SCOPED_TRACE(path);
        MessageCapture capture;
        std::vector<Entry> entries;
        EXPECT_EQ(orb_ini_walk(path.c_str(), collect, &entries), ORB_ERROR_UNSUPPORTED);
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(capture.errors(),
                  std::vector<std::string>{"File '" + path + "' is not a regular file"});
    }
}

TEST(IniTest, WalkFiles)
{
    TempDir dir;
    std::vector<Entry> entries;
    std::string path = dir.write("a.ini", "[S]\nk = v\n");
    EXPECT_EQ(orb_ini_walk(path.c_str(), collect, &entries), 0);
    EXPECT_EQ(entries, (std::vector<Entry>{{"S", "k", "v"}}));

    MessageCapture capture;
    std::string missing = dir.file("none/a.ini");
    EXPECT_EQ(orb_ini_walk(missing.c_str(), collect, &entries), ORB_ERROR_NOT_FOUND);
    ASSERT_EQ(mkdir(dir.file("d.ini").c_str(), 0700), 0);
    // A directory isn't refused like the FIFO and the device above: the open succeeds and the
    // first read fails, so the code is ORB_ERROR_SYSTEM and the message names fgets.
    EXPECT_EQ(orb_ini_walk(dir.file("d.ini").c_str(), collect, &entries), ORB_ERROR_SYSTEM);
    EXPECT_EQ(capture.errors(), (std::vector<std::string>{"File '" + missing + "' does not exist",
                                                          "fgets('" + dir.file("d.ini") +
                                                              "') failed: Is a directory"}));
}

/* ------------------------------------------------------------------------------------------
 * Patch files. Each test that checks the tables installed by its own calls runs in a fresh
 * process, since installed tables stay for the life of the process.
 * ------------------------------------------------------------------------------------------ */

const void *class_of(kel_device_type type, uint16_t vid, uint16_t pid)
{
    // Looks a device up in the match table installed at the moment of the call. Type, vendor and
    // product are the fields filled in, so the entries tried here may depend on those alone.
    kel_device dev;
    dev.type = type;
    dev.vid = vid;
    dev.pid = pid;
    _kel_match_helper matcher;
    _kel_match_helper_init(&matcher, _orb_class_match_specs, _orb_class_match_specs_count);
    // Null is a real answer, the class of an entry that ignores its device, so a missing match
    // needs another value, 0x1.
    void *udata = reinterpret_cast<void *>(0x1);
    bool admitted = _kel_match_helper_match(&matcher, &dev, &udata);
    _kel_match_helper_release(&matcher);
    return admitted ? udata : reinterpret_cast<void *>(0x1);
}

class PatchTest : public ::testing::Test
{
protected:
    // In the threadsafe style gtest starts the test program again for the child and runs the test
    // up to the death test. The lines before in_fresh_process therefore run in both processes, and
    // the child writes patch files of its own.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    TempDir dir;

    // Points the configuration directories at the scratch directory: user "user",
    // system "sys1" then "sys2".
    void use_scratch_locations()
    {
        // HOME is moved too, so a fallback to it can't pick up the real user's patch files.
        setenv("XDG_CONFIG_HOME", dir.file("user").c_str(), 1);
        // sys1 stands first and so has the higher rank; it is read after sys2 and can override it.
        setenv("XDG_CONFIG_DIRS", (dir.file("sys1") + ":" + dir.file("sys2")).c_str(), 1);
        setenv("HOME", dir.file("home").c_str(), 1);
    }
    std::string put(const std::string &subdir, const std::string &name, const std::string &text)
    {
        std::string d = dir.file(subdir);
        // The -p option creates nested directories such as home/.config/Orbkit and accepts one
        // that exists, as when a test puts two files in the same place.
        std::string cmd = "mkdir -p '" + d + "'";
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a string.
        EXPECT_TRUE(run_command(cmd));
        return dir.write(subdir + "/" + name, text);
    }
};

template <typename F> void in_fresh_process(F body)
{
    // Failures inside body are recorded in the child, where the parent can't see them, so the exit
    // code carries them over: 1 after a failure, which ExitedWithCode(0) rejects. A fatal ASSERT
    // in body only leaves the lambda and still reaches exit. Tables installed by body go away with
    // the child.
    EXPECT_EXIT(
        {
            body();
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PatchTest, NoPatchFilesLeavesTheTables)
{
    use_scratch_locations();
    const orb_model_info *models = orb_models;
    const kel_match_spec *matches = _orb_class_match_specs;
    unsigned int count = _orb_class_match_specs_count;

    MessageCapture capture;
    EXPECT_EQ(orb_models_load_patch(nullptr), 0);
    EXPECT_EQ(orb_models, models);
    EXPECT_EQ(_orb_class_match_specs, matches);
    EXPECT_EQ(_orb_class_match_specs_count, count);
    EXPECT_TRUE(capture.messages.empty());
}

TEST_F(PatchTest, ExplicitPathRenamesAndAddsMatches)
{
    // Of the five device lines three become entries. An empty value makes an entry that ignores
    // its match, Frobnicator names no class, and zzzz is no valid match.
    std::string path = put("p", "any.ini",
                           "# patch\n"
                           "[Models]\n"
                           "Teensy 3.6 = Teensy 3.6 (lab)\n"
                           "Teensy MicroMod = MicroMod (lab)\n"
                           "No Such Model = X\n"
                           "[Devices]\n"
                           "16c0:0483/serial =\n"
                           "1209:2000 = Teensy\n"
                           "1209:2001/hid = Generic\n"
                           "1209:2002 = Frobnicator\n"
                           "zzzz = Teensy\n"
                           "[Other]\n"
                           "x = 1\n"
                           "top = 1\n");
    in_fresh_process([&] {
        MessageCapture capture;
        ASSERT_EQ(orb_models_load_patch(path.c_str()), 0);

        EXPECT_STREQ(orb_models[10].name, "Teensy 3.6 (lab)");
        // 0 is the answer for an unknown name, so the old name no longer finds the model.
        EXPECT_EQ(orb_models_find("Teensy 3.6"), 0);
        EXPECT_EQ(orb_models_find("Teensy 3.6 (lab)"), 10);
        EXPECT_STREQ(orb_models[8].name, "Teensy 3.2");
        // The patch renames in a copy; the built-in table keeps its names.
        EXPECT_STREQ(_orb_default_models[10].name, "Teensy 3.6");
        EXPECT_EQ(orb_models_find("MicroMod (lab)"), ORB_MODEL_TEENSYMM);
        EXPECT_STREQ(orb_models[ORB_MODEL_TEENSY41].name, "Teensy 4.1");

        // Three entries from the file stand before the 18 built-in ones. The first match has to
        // win for a patch to override a built-in entry.
        ASSERT_EQ(_orb_class_match_specs_count, 3u + 18u);
        EXPECT_EQ(_orb_class_match_specs[0].vid, 0x16C0);
        EXPECT_EQ(_orb_class_match_specs[0].udata, nullptr);
        EXPECT_EQ(_orb_class_match_specs[1].udata, &_orb_teensy_class_vtable);
        EXPECT_EQ(_orb_class_match_specs[2].udata, &_orb_generic_class_vtable);
        for (unsigned int i = 0; i < 18; i++) {
            EXPECT_EQ(_orb_class_match_specs[3 + i].pid, _orb_default_match_specs[i].pid);
            EXPECT_EQ(_orb_class_match_specs[3 + i].udata, _orb_default_match_specs[i].udata);
        }

        // The serial interfaces of 16c0:0483 are ignored, its HID interfaces still reach
        // the Teensy class through the built-in entry.
        EXPECT_EQ(class_of(KEL_DEVICE_SERIAL, 0x16C0, 0x0483), nullptr);
        EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x16C0, 0x0483), &_orb_teensy_class_vtable);
        EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x1209, 0x2000), &_orb_teensy_class_vtable);
        EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x1209, 0x2001), &_orb_generic_class_vtable);

        EXPECT_EQ(capture.warnings(),
                  (std::vector<std::string>{
                      "Unknown Orbkit setting 'Models.No Such Model'",
                      "Cannot find device class 'Frobnicator' for match '1209:2002'",
                      "Unknown Orbkit setting 'Other.x'",
                      "Unknown Orbkit setting 'Other.top'",
                  }));
        // The malformed match string is reported by the device library, not here.
        EXPECT_TRUE(capture.errors().empty());

        // A second call works on the installed names and replaces the patched match list.
        std::string second = put("p", "second.ini",
                                 "[Models]\nTeensy 3.6 (lab) = Teensy 3.6 (bench)\n"
                                 "[Devices]\n1209:3000 = Generic\n");
        // The rename must use the name installed by the first call; 'Teensy 3.6' is unknown by
        // now.
        ASSERT_EQ(orb_models_load_patch(second.c_str()), 0);
        EXPECT_STREQ(orb_models[10].name, "Teensy 3.6 (bench)");
        // One new entry and not four: the match entries of the first file are gone.
        ASSERT_EQ(_orb_class_match_specs_count, 1u + 18u);
        EXPECT_EQ(_orb_class_match_specs[0].pid, 0x3000);
    });
}

// The USB ids of a patched table: patch entries first, each pair once; an entry that makes
// the monitor ignore every interface of a product hides the built-in entry, one that
// ignores only one type does not; a vendor mapped to the Generic class is a known vendor.
TEST_F(PatchTest, UsbIdsFollowThePatchedTable)
{
    // 16c0:0478 is ignored whatever the type and drops out of the list, while 16c0:0483 loses its
    // serial type alone and stays. 1209:2000 has two entries but is listed once. 1209:2002 comes
    // after 1209:0000 and isn't listed by itself.
    std::string path = put("p", "ids.ini",
                           "[Devices]\n"
                           "16c0:0483/serial =\n"
                           "16c0:0478 =\n"
                           "1209:2000/hid = Teensy\n"
                           "1209:2000/serial = Teensy\n"
                           "1209:2001 = Generic\n"
                           "1209:0000 = Teensy\n"
                           "1209:2002 = Teensy\n");
    in_fresh_process([&] {
        ASSERT_EQ(orb_models_load_patch(path.c_str()), 0);
        std::vector<orb_usb_id> ids(64);
        unsigned int count = orb_models_get_usb_ids(ids.data(), (unsigned int)ids.size());
        ASSERT_LE(count, ids.size());
        ids.resize(count);

        std::vector<std::pair<int, int>> expected = {
            {0x1209, 0x2000}, {0x1209, 0x2001}, {0x1209, 0x0000}};
        for (uint16_t pid : {0x0476, 0x0482, 0x0483, 0x0484, 0x0485, 0x0486, 0x0487, 0x0488, 0x0489,
                             0x048A, 0x04D0, 0x04D1, 0x04D2, 0x04D3, 0x04D4, 0x04D9})
            expected.push_back({0x16C0, pid});
        std::vector<std::pair<int, int>> got;
        for (const auto &id : ids)
            got.push_back({id.vid, id.pid});
        EXPECT_EQ(got, expected);
    });
}

// A monitor created after a first patch keeps matching arrivals against that patch's
// table after a second patch replaced it (under the address sanitizer: no use after free).
TEST_F(PatchTest, SecondPatchKeepsTheTableOfARunningMonitor)
{
    std::string first = put("p", "first.ini", "[Devices]\n1209:2000 = Teensy\n");
    std::string second = put("p", "second.ini", "[Devices]\n1209:3000 = Generic\n");
    in_fresh_process([&] {
        kel_virtual::Bus::get().enable();
        ASSERT_EQ(orb_models_load_patch(first.c_str()), 0);
        orb_monitor *monitor = nullptr;
        ASSERT_EQ(orb_monitor_new(&monitor), 0);
        ASSERT_EQ(orb_monitor_start(monitor), 0);
        // The second load comes after the start and before the board is plugged in, so the arrival
        // is matched while the monitor still refers to the first table.
        ASSERT_EQ(orb_models_load_patch(second.c_str()), 0);

        kel_virtual::TeensyOptions options;
        options.model = kel_virtual::find_teensy_model("teensy3.2");
        options.shape = kel_virtual::TeensyShape::BOOTLOADER;
        auto vt = kel_virtual::VirtualTeensy::create(options);
        ASSERT_TRUE(vt && vt->plug());
        // Becomes 1 as soon as the monitor lists a board, which ends the wait; an empty list keeps
        // it waiting.
        auto listed = [](orb_monitor *m, void *) {
            return orb_monitor_list(
                m, [](orb_board *, orb_monitor_event, void *) { return 1; }, nullptr);
        };
        EXPECT_EQ(orb_monitor_wait(monitor, listed, nullptr, 10000), 1);
        vt->unplug();
        orb_monitor_free(monitor);
    });
}

TEST_F(PatchTest, KeyBeforeAnySectionIsUnknown)
{
    std::string path = put("p", "top.ini", "lonely = 1\n");
    in_fresh_process([&] {
        MessageCapture capture;
        ASSERT_EQ(orb_models_load_patch(path.c_str()), 0);
        // Without a section the warning gives the bare key, and not a name with a dot such as
        // Other.x.
        EXPECT_EQ(capture.warnings(), std::vector<std::string>{"Unknown Orbkit setting 'lonely'"});
        // Loaded, but it changed nothing: the match table stays the built-in one.
        EXPECT_EQ(_orb_class_match_specs, _orb_default_match_specs);
    });
}

TEST_F(PatchTest, FailuresInstallNothing)
{
    std::string missing = dir.file("none/orbkit.ini");
    std::string broken = put(
        "p", "broken.ini", "[Models]\nTeensy LC = Renamed\n[Devices]\n1209:2000 = Teensy\n[bad\n");
    in_fresh_process([&] {
        MessageCapture capture;
        EXPECT_EQ(orb_models_load_patch(missing.c_str()), ORB_ERROR_NOT_FOUND);
        EXPECT_EQ(orb_models_load_patch(broken.c_str()), ORB_ERROR_PARSE);
        EXPECT_EQ(orb_models, _orb_default_models);
        EXPECT_STREQ(orb_models[7].name, "Teensy LC");
        EXPECT_EQ(_orb_class_match_specs, _orb_default_match_specs);
        EXPECT_EQ(capture.errors(),
                  (std::vector<std::string>{"File '" + missing + "' does not exist",
                                            "Parse error (INI) on line 5 in '" + broken +
                                                "', expected [section]"}));
    });
}

TEST_F(PatchTest, LocationsAreReadFromSystemToUser)
{
    use_scratch_locations();
    // Read order: sys2, sys1, user; in each directory orbkit.ini wins over Orbkit.ini.
    put("sys2/Orbkit", "orbkit.ini",
        "[Models]\nTeensy 3.0 = From sys2\n[Devices]\n1111:0001 = Teensy\n");
    put("sys1/Orbkit", "Orbkit.ini",
        "[Models]\nTeensy 3.0 = From sys1\n[Devices]\n2222:0002 = Teensy\n");
    put("user/Orbkit", "orbkit.ini",
        "[Models]\nTeensy 3.0 = From user\n[Devices]\n3333:0003 = Teensy\n");
    // Must be passed over, since orbkit.ini stands beside it; 4444 would show up as a further
    // match entry.
    put("user/Orbkit", "Orbkit.ini", "[Devices]\n4444:0004 = Teensy\n");
    // The HOME fallback is not used while XDG_CONFIG_HOME is set.
    put("home/.config/Orbkit", "orbkit.ini", "[Devices]\n5555:0005 = Teensy\n");

    in_fresh_process([&] {
        MessageCapture capture;
        ASSERT_EQ(orb_models_load_patch(nullptr), 0);
        EXPECT_TRUE(capture.messages.empty());
        // The three files rename the same model by its built-in name, and the last one wins. So a
        // load looks names up as they were when it began, not as an earlier file of the same load
        // left them.
        EXPECT_STREQ(orb_models[5].name, "From user");
        // Match entries add up over the files, in reading order; 21 shows that 4444 and 5555
        // weren't read.
        ASSERT_EQ(_orb_class_match_specs_count, 3u + 18u);
        EXPECT_EQ(_orb_class_match_specs[0].vid, 0x1111);
        EXPECT_EQ(_orb_class_match_specs[1].vid, 0x2222);
        EXPECT_EQ(_orb_class_match_specs[2].vid, 0x3333);
    });
}

// A patch file that is no regular file, by path or planted in a location, is refused; in
// a location with a warning, and the next file is read.
TEST_F(PatchTest, NonRegularPatchFilesAreSkipped)
{
    use_scratch_locations();
    put("sys2/Orbkit", "orbkit.ini", "[Models]\nTeensy 3.0 = From sys2\n");
    put("sys1/Orbkit", "Orbkit.ini", "[Models]\nTeensy LC = From sys1\n");
    // The FIFO has the preferred name orbkit.ini, so the search meets it before the regular
    // Orbkit.ini beside it.
    ASSERT_EQ(mkfifo(dir.file("sys1/Orbkit/orbkit.ini").c_str(), 0600), 0);
    put("user/Orbkit", "Orbkit.ini", "[Models]\nTeensy 3.2 = From user\n");
    ASSERT_EQ(symlink("/dev/zero", dir.file("user/Orbkit/orbkit.ini").c_str()), 0);
    std::string fifo = dir.file("sys1/Orbkit/orbkit.ini");
    std::string zero = dir.file("user/Orbkit/orbkit.ini");
    in_fresh_process([&] {
        MessageCapture capture;
        EXPECT_EQ(orb_models_load_patch(fifo.c_str()), ORB_ERROR_UNSUPPORTED);
        EXPECT_EQ(capture.errors(),
                  std::vector<std::string>{"File '" + fifo + "' is not a regular file"});
        EXPECT_EQ(orb_models, _orb_default_models);

        MessageCapture search;
        ASSERT_EQ(orb_models_load_patch(nullptr), 0);
        EXPECT_TRUE(search.errors().empty());
        EXPECT_EQ(search.warnings(),
                  (std::vector<std::string>{"File '" + fifo + "' is not a regular file",
                                            "File '" + zero + "' is not a regular file"}));
        // Three models renamed by three files show that the search went on past both refused ones.
        EXPECT_STREQ(orb_models[5].name, "From sys2");
        EXPECT_STREQ(orb_models[7].name, "From sys1");
        EXPECT_STREQ(orb_models[8].name, "From user");
    });
}

TEST_F(PatchTest, BrokenFileInALocationStopsTheLoad)
{
    use_scratch_locations();
    put("sys2/Orbkit", "orbkit.ini", "[Models]\nTeensy 3.0 = From sys2\n");
    // Unlike a file that isn't regular, a file with a syntax error ends the search with an error,
    // and the rename already read from sys2 is dropped.
    std::string broken = put("user/Orbkit", "orbkit.ini", "[Models\n");
    in_fresh_process([&] {
        MessageCapture capture;
        EXPECT_EQ(orb_models_load_patch(nullptr), ORB_ERROR_PARSE);
        EXPECT_EQ(orb_models, _orb_default_models);
        EXPECT_EQ(capture.errors(), std::vector<std::string>{"Parse error (INI) on line 1 in '" +
                                                             broken + "', expected [section]"});
    });
}

} // namespace
