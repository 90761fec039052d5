// SPDX-License-Identifier: MIT
// Firmware records: display names, format selection, opening errors, image growth,
// references across threads and identification through the class table.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <liborb/firmware.h>
#include <liborb/model.h>

#include "firmware_test_support.h"

using namespace orbfw_test;

namespace
{

// Drives the firmware object from creation to release, apart from the details of each file format.
// Plain tests create objects with orb_firmware_new and size them with orb_firmware_expand_image,
// which has to come before anything touches the image. FirmwareLoadTest writes tiny files and
// calls orb_firmware_load, which settles the format by name or extension and then runs that
// format's loader. Failing loads are checked by code, exact message and an output pointer left as
// it was.
TEST(FirmwareTest, FormatTable)
{
    ASSERT_EQ(orb_firmware_formats_count, 2u);
    EXPECT_STREQ(orb_firmware_formats[0].name, "elf");
    EXPECT_STREQ(orb_firmware_formats[0].ext, ".elf");
    EXPECT_EQ(orb_firmware_formats[0].load, orb_firmware_load_elf);
    EXPECT_STREQ(orb_firmware_formats[1].name, "ihex");
    EXPECT_STREQ(orb_firmware_formats[1].ext, ".hex");
    EXPECT_EQ(orb_firmware_formats[1].load, orb_firmware_load_ihex);
}

TEST(FirmwareTest, NameIsTheLastPathComponent)
{
    // Whatever follows the last slash is the name, so a path ending in one gives an empty name,
    // not a null.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"/a/b/fw.hex", "fw.hex"},
        {"fw.hex", "fw.hex"},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto &[filename, name] : cases) {
        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_new(filename, &fw), 0);
        EXPECT_STREQ(fw->filename, filename);
        EXPECT_STREQ(fw->name, name);
        EXPECT_EQ(fw->refcount, 1);
        EXPECT_EQ(fw->image, nullptr);
        EXPECT_EQ(fw->size, 0u);
        orb_firmware_unref(fw);
    }
}

class FirmwareLoadTest : public ::testing::Test
{
protected:
    TempDir dir;
    // One data byte, giving ":0100000048B7" before the end record. Its size 1 and first byte 0x48
    // differ from the ELF file's 2 and 0x45, so a test can tell which loader ran.
    std::string hex = hex_data(0, {0x48}) + hex_eof;
    std::string elf;

    void SetUp() override
    {
        ElfFile e;
        e.segments = {{.paddr = 0, .data = {0x45, 0x4C}}};
        elf = e.build();
    }
};

TEST_F(FirmwareLoadTest, FormatFromExtensionOrName)
{
    struct Case {
        const char *file;
        bool hex_content;
        const char *format;
        size_t size;
    };
    // Without a format name the extension decides, whatever the case of its letters. A name, also
    // matched without regard to case, wins over the extension, as for d.elf holding HEX records,
    // and makes up for one that is unknown or absent.
    const std::vector<Case> cases = {
        {"a.hex", true, nullptr, 1}, {"b.HEX", true, nullptr, 1}, {"c.Elf", false, nullptr, 2},
        {"d.elf", true, "IHEX", 1},  {"e.bin", false, "elf", 2},  {"f", true, "ihex", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir.write(c.file, c.hex_content ? hex : elf);
        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_load(path.c_str(), c.format, &fw), 0);
        EXPECT_EQ(fw->size, c.size);
        EXPECT_EQ(fw->image[0], c.hex_content ? 0x48 : 0x45);
        orb_firmware_unref(fw);
    }
}

TEST_F(FirmwareLoadTest, UnknownFormats)
{
    ASSERT_EQ(mkdir(dir.file("v1.0").c_str(), 0700), 0);
    struct Case {
        std::string file;
        const char *format;
        std::string message;
    };
    // The test never creates these files, and still the answer is about the format: it is settled
    // before the file is opened. An unknown name does not fall back to the extension, and an empty
    // name counts as given, unlike null.
    const std::vector<Case> cases = {
        {"/x/firmware", nullptr, "Firmware '/x/firmware' has no file extension"},
        {"/x/fw.bin", nullptr, "Firmware '/x/fw.bin' uses unrecognized extension"},
        // A dot in a directory name counts when the file name has none.
        {"/x/v1.0/firmware", nullptr, "Firmware '/x/v1.0/firmware' uses unrecognized extension"},
        {"/x/fw.hex", "srec", "Firmware file format 'srec' unknown"},
        {"/x/fw.hex", "", "Firmware file format '' unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        MessageCapture capture;
        orb_firmware *fw = reinterpret_cast<orb_firmware *>(0x1);
        EXPECT_EQ(orb_firmware_load(c.file.c_str(), c.format, &fw), ORB_ERROR_UNSUPPORTED);
        EXPECT_EQ(fw, reinterpret_cast<orb_firmware *>(0x1));
        EXPECT_EQ(capture.errors(), std::vector<std::string>{c.message});
    }
}

TEST_F(FirmwareLoadTest, OpeningErrors)
{
    // Three ways to miss: no such file, no such directory, and a plain file used as a directory.
    // The system reports the last with a different errno, yet the caller must see the same result.
    std::string missing = dir.file("none.hex");
    std::string missing_dir = dir.file("none/fw.elf");
    std::string not_dir = dir.write("file", "x") + "/fw.hex";

    for (const std::string &path : {missing, missing_dir, not_dir}) {
        SCOPED_TRACE(path);
        MessageCapture capture;
        orb_firmware *fw = nullptr;
        EXPECT_EQ(orb_firmware_load(path.c_str(), nullptr, &fw), ORB_ERROR_NOT_FOUND);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(capture.errors(), std::vector<std::string>{"File '" + path + "' does not exist"});
    }
}

// A pipe blocks the open until a writer comes and /dev/zero never ends: both loaders must
// refuse such files at once instead of hanging.
TEST_F(FirmwareLoadTest, DevicesAndPipesAreRefused)
{
    ASSERT_EQ(mkfifo(dir.file("pipe.hex").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.elf").c_str(), 0600), 0);
    // Reached through links, so the file type that is checked has to be that of the target.
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.hex").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.file("zero.elf").c_str()), 0);
    /* A socket cannot even be opened: it is refused like the others. */
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = dir.file("sock.hex");
    // sun_path is a short fixed array that a long TMPDIR could exceed. The strict comparison
    // leaves room for the NUL copied below.
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);

    for (const char *name : {"pipe.hex", "pipe.elf", "zero.hex", "zero.elf", "sock.hex"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        MessageCapture capture;
        orb_firmware *fw = nullptr;
        EXPECT_EQ(orb_firmware_load(path.c_str(), nullptr, &fw), ORB_ERROR_UNSUPPORTED);
        EXPECT_EQ(fw, nullptr);
        EXPECT_EQ(capture.errors(),
                  std::vector<std::string>{"Firmware '" + path + "' is not a regular file"});
    }
    // Closing leaves the socket's entry on disk; TempDir removes it.
    close(sock);
}

TEST_F(FirmwareLoadTest, PermissionDenied)
{
    std::string locked = dir.write("locked.hex", hex);
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // mkdtemp makes the directory for its owner alone. Opening it up lets the child reach the file
    // and be refused by the file's own mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    // Root reads anything: check as an unprivileged user in a child process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Assertions in the child would not reach the parent, so the outcome travels as exit status: 0
    // passed, 1 failed, 2 could not switch user. _exit keeps the child from running on into other
    // tests or deleting the scratch directory.
    if (pid == 0) {
        // The group goes first, because it could no longer be changed once root rights are gone. A
        // run that is not root stays as it is: mode 0 refuses the owner as well.
        if (geteuid() == 0 && (setgid(65534) < 0 || setuid(65534) < 0))
            _exit(2);
        MessageCapture capture;
        orb_firmware *fw = nullptr;
        int r = orb_firmware_load(locked.c_str(), nullptr, &fw);
        bool ok =
            r == ORB_ERROR_PERMISSION && !fw &&
            capture.errors() == std::vector<std::string>{"Permission denied for '" + locked + "'"};
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FirmwareTest, ExpandImage)
{
    orb_firmware *fw = nullptr;
    ASSERT_EQ(orb_firmware_new("/x/fw.hex", &fw), 0);

    ASSERT_EQ(orb_firmware_expand_image(fw, 100), 0);
    EXPECT_EQ(fw->size, 100u);
    EXPECT_EQ(fw->alloc_size, 32768u);
    EXPECT_EQ(std::vector<uint8_t>(fw->image, fw->image + 100), std::vector<uint8_t>(100, 0xFF));

    fw->image[10] = 0x12;
    // One byte more than the first block holds, so a second is added. Old content has to survive
    // and the new part has to read as erased.
    ASSERT_EQ(orb_firmware_expand_image(fw, 32769), 0);
    EXPECT_EQ(fw->alloc_size, 65536u);
    EXPECT_EQ(fw->image[10], 0x12);
    EXPECT_EQ(fw->image[32768], 0xFF);

    // Shrinking keeps the buffer; growing again erases what came back into the image.
    fw->image[50] = 0x34;
    ASSERT_EQ(orb_firmware_expand_image(fw, 20), 0);
    EXPECT_EQ(fw->size, 20u);
    EXPECT_EQ(fw->alloc_size, 65536u);
    // Byte 10 lay below the cut at 20 and is kept; byte 50 lay above it, so its 0x34 must not come
    // back.
    ASSERT_EQ(orb_firmware_expand_image(fw, 60), 0);
    EXPECT_EQ(fw->image[10], 0x12);
    EXPECT_EQ(fw->image[50], 0xFF);

    // The limit itself is allowed and is exactly 512 blocks, so rounding adds nothing.
    ASSERT_EQ(orb_firmware_expand_image(fw, ORB_FIRMWARE_MAX_SIZE), 0);
    EXPECT_EQ(fw->alloc_size, (size_t)ORB_FIRMWARE_MAX_SIZE);
    orb_firmware_unref(fw);

    ASSERT_EQ(orb_firmware_new("/x/fw.hex", &fw), 0);
    MessageCapture capture;
    // One byte over the limit is refused, and the new object must still be without an image.
    EXPECT_EQ(orb_firmware_expand_image(fw, ORB_FIRMWARE_MAX_SIZE + 1), ORB_ERROR_RANGE);
    EXPECT_EQ(fw->size, 0u);
    EXPECT_EQ(fw->image, nullptr);
    EXPECT_EQ(capture.errors(),
              std::vector<std::string>{"Firmware too big (max 16777216 bytes) in '/x/fw.hex'"});
    orb_firmware_unref(fw);
}

TEST(FirmwareTest, ReferencesFromSeveralThreads)
{
    orb_firmware *fw = nullptr;
    ASSERT_EQ(orb_firmware_new("fw.hex", &fw), 0);
    orb_firmware_unref(nullptr);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        // Each thread drops just what it took, and the creator's reference keeps the count above
        // zero throughout. An update lost between threads would leave a count other than 1.
        threads.emplace_back([fw] {
            for (int j = 0; j < 10000; j++)
                orb_firmware_unref(orb_firmware_ref(fw));
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(fw->refcount, 1);
    // Returning its argument is what lets the threads nest ref inside unref. The reference taken
    // here is why two releases follow.
    EXPECT_EQ(orb_firmware_ref(fw), fw);
    EXPECT_EQ(fw->refcount, 2);
    orb_firmware_unref(fw);
    orb_firmware_unref(fw);
}

TEST(FirmwareTest, IdentifyCollectsAnswersUpToTheLimit)
{
    orb_firmware *fw = nullptr;
    ASSERT_EQ(orb_firmware_new("fw.hex", &fw), 0);
    int models[4] = {-1, -1, -1, -1};

    // An empty image fits nothing.
    EXPECT_EQ(orb_firmware_identify(fw, models, 4), 0u);

    // An image that the Teensy class reports as two models (reset vector and signature of a
    // Teensy 3.1/3.2 build); the collection stops at max_models.
    ASSERT_EQ(orb_firmware_expand_image(fw, 2048), 0);
    memset(fw->image, 0, fw->size);
    const uint32_t reset_vector = 0x1BD, signature = 0x43F82;
    memcpy(fw->image + 4, &reset_vector, 4);
    memcpy(fw->image + 0x300, &signature, 4);

    // Without an array or without room the count is 0, and the slots keep their -1.
    EXPECT_EQ(orb_firmware_identify(fw, nullptr, 4), 0u);
    EXPECT_EQ(orb_firmware_identify(fw, models, 0), 0u);
    EXPECT_EQ(models[0], -1);

    ASSERT_EQ(orb_firmware_identify(fw, models, 4), 2u);
    EXPECT_EQ(models[0], orb_models_find("Teensy 3.1"));
    EXPECT_EQ(models[1], orb_models_find("Teensy 3.2"));
    EXPECT_EQ(models[2], -1);

    models[0] = models[1] = -1;
    // The result counts what was stored, not what would have matched, and slot 1 shows that
    // nothing is written past the limit.
    ASSERT_EQ(orb_firmware_identify(fw, models, 1), 1u);
    EXPECT_EQ(models[0], orb_models_find("Teensy 3.1"));
    EXPECT_EQ(models[1], -1);

    orb_firmware_unref(fw);
}

} // namespace
