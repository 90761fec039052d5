// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <liborb/system.h>

namespace
{

// Exercises the clock, descriptor polling, descriptor classification and standard path lookup
// against real kernel objects such as pipes, a pseudo-terminal and temporary files. Tests that
// check error messages use the SystemTest fixture, which routes library messages to record_errors
// and so into this shared vector. The vector has no lock, so it relies on messages arriving on the
// test's own thread. Path tests change the process environment through ScopedEnv and collect
// results through get_paths.
std::vector<std::string> errors;

void record_errors(const orb_message_data *msg, void *)
{
    if (msg->type == ORB_MESSAGE_LOG && msg->log.level == ORB_LOG_ERROR)
        errors.push_back(msg->log.msg);
}

class SystemTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The vector outlives the fixture object, so entries left by an earlier test would upset
        // the size checks.
        errors.clear();
        orb_message_redirect(record_errors, nullptr);
    }
    void TearDown() override { orb_message_redirect(orb_message_default_handler, nullptr); }
};

TEST(Clock, AdjustTimeout)
{
    uint64_t now = orb_millis();
    // A timeout of -1 means no limit and must come back unchanged, whatever the start time.
    EXPECT_EQ(orb_adjust_timeout(-1, now), -1);
    EXPECT_EQ(orb_adjust_timeout(-1, 0), -1);
    EXPECT_EQ(orb_adjust_timeout(0, now), 0);
    // At least 30 ms of a 20 ms budget are gone. The result is clamped to 0, because a negative
    // rest such as -10 would read as an unlimited wait.
    EXPECT_EQ(orb_adjust_timeout(20, now - 30), 0);
    EXPECT_EQ(orb_adjust_timeout(100, now - 150), 0);

    int left = orb_adjust_timeout(100000, now);
    EXPECT_LE(left, 100000);
    EXPECT_GT(left, 0);
}

TEST(Clock, DelaySleepsAtLeastTheDuration)
{
    uint64_t start = orb_millis();
    orb_delay(30);
    // There is no upper bound, since a loaded machine may oversleep by any amount.
    EXPECT_GE(orb_millis() - start, 30u);
}

TEST(DescriptorSet, AddRemoveClearKeepOrder)
{
    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, 5, 1);
    orb_descriptor_set_add(&set, 6, 2);
    orb_descriptor_set_add(&set, 5, 3);
    orb_descriptor_set_add(&set, 7, 4);
    // Drops both entries for descriptor 5. The survivors (6, 2) and (7, 4) move down in their old
    // order, with ids still beside their descriptors.
    orb_descriptor_set_remove(&set, 5);
    ASSERT_EQ(set.count, 2u);
    EXPECT_EQ(set.desc[0], 6);
    EXPECT_EQ(set.id[0], 2);
    EXPECT_EQ(set.desc[1], 7);
    EXPECT_EQ(set.id[1], 4);
    orb_descriptor_set_remove(&set, 42);
    EXPECT_EQ(set.count, 2u);
    orb_descriptor_set_clear(&set);
    EXPECT_EQ(set.count, 0u);
}

// Owns both ends and closes those still non-negative. A test that closes an end itself must store
// -1 there, or the destructor could close a number that has been reused since.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    // The tests don't read the byte back, so the end stays ready for later polls.
    void make_readable() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

TEST_F(SystemTest, PollTimesOutWithZero)
{
    orb_descriptor_set empty = {};
    EXPECT_EQ(orb_poll(&empty, 0), 0);

    uint64_t start = orb_millis();
    EXPECT_EQ(orb_poll(&empty, 50), 0);
    EXPECT_GE(orb_millis() - start, 50u);

    Pipe p;
    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, p.fds[0], 9);
    EXPECT_EQ(orb_poll(&set, 0), 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(SystemTest, PollReturnsTheFirstReadyEntryInSetOrder)
{
    Pipe a, b;
    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, a.fds[0], 1);
    // The same descriptor appears with ids 7 and 3: the earlier entry must win, not the smaller
    // id.
    orb_descriptor_set_add(&set, b.fds[0], 7);
    orb_descriptor_set_add(&set, b.fds[0], 3);

    b.make_readable();
    EXPECT_EQ(orb_poll(&set, -1), 7);
    // Now both pipes are ready, since b still holds its byte, and a comes first in the set.
    a.make_readable();
    EXPECT_EQ(orb_poll(&set, -1), 1);
}

TEST_F(SystemTest, PollTreatsHangupAsReadable)
{
    Pipe p;
    // Closing the sole write end causes a hangup without data, which must give id 4 and not a
    // timeout.
    close(p.fds[1]);
    p.fds[1] = -1;
    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, p.fds[0], 4);
    EXPECT_EQ(orb_poll(&set, 5000), 4);
}

TEST_F(SystemTest, PollAcceptsDescriptorsAbove1024)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 2100) {
        // The soft limit can go no higher than the hard one without privileges. If that is too low
        // for descriptor 2000, fcntl() below fails and the test is skipped.
        rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Pipe p;
    // Picks the lowest free number from 2000 up, which is beyond the 1024 descriptors an fd_set
    // usually holds. The Pipe doesn't own this duplicate, so it is closed by hand.
    int high = fcntl(p.fds[0], F_DUPFD_CLOEXEC, 2000);
    if (high < 0)
        GTEST_SKIP() << "cannot open descriptor 2000: " << strerror(errno);

    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, high, 5);
    EXPECT_EQ(orb_poll(&set, 0), 0);
    p.make_readable();
    EXPECT_EQ(orb_poll(&set, 5000), 5);
    close(high);
}

TEST_F(SystemTest, PollReportsAClosedDescriptor)
{
    int fd;
    {
        // The inner scope closes both ends, leaving fd as a stale number. Nothing may open a
        // descriptor before the poll, or the number could become valid again.
        Pipe p;
        fd = p.fds[0];
    }
    orb_descriptor_set set = {};
    orb_descriptor_set_add(&set, fd, 2);
    EXPECT_EQ(orb_poll(&set, 5000), ORB_ERROR_SYSTEM);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this checks the prefix
    // and leaves the system's error text free.
    EXPECT_EQ(errors[0].rfind("poll() failed: ", 0), 0u) << errors[0];
}

TEST(DescriptorModes, ClassifiesDescriptors)
{
    Pipe p;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int dir_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char file_path[] = "/tmp/orb_modes_XXXXXX";
    int file_fd = mkstemp(file_path);
    ASSERT_GE(file_fd, 0);
    // The open descriptor still refers to a regular file after its name is gone.
    unlink(file_path);
    int closed_fd = dup(null_fd);
    close(closed_fd);

    EXPECT_EQ(orb_descriptor_get_modes(p.fds[0]), ORB_DESCRIPTOR_MODE_FIFO);
    EXPECT_EQ(orb_descriptor_get_modes(sv[0]), ORB_DESCRIPTOR_MODE_FIFO);
    EXPECT_EQ(orb_descriptor_get_modes(slave), 6);
    EXPECT_EQ(orb_descriptor_get_modes(null_fd), ORB_DESCRIPTOR_MODE_DEVICE);
    EXPECT_EQ(orb_descriptor_get_modes(file_fd), ORB_DESCRIPTOR_MODE_FILE);
    // A directory gives 0 just like an invalid descriptor, so 0 is no proof of an error.
    EXPECT_EQ(orb_descriptor_get_modes(dir_fd), 0);
    EXPECT_EQ(orb_descriptor_get_modes(closed_fd), 0);
    EXPECT_EQ(orb_descriptor_get_modes(-1), 0);

    for (int fd : {sv[0], sv[1], master, slave, null_fd, dir_fd, file_fd})
        close(fd);
    EXPECT_EQ(orb_standard_get_descriptor(2), 2);
}

// Sets or unsets environment variables for one scope.
class ScopedEnv
{
public:
    // Saves the old value before changing it. An empty optional unsets the variable, which differs
    // from setting it to "".
    void set(const char *name, std::optional<std::string> value)
    {
        const char *old = getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // Undone in reverse, so that a name set twice in one scope, as HOME is below, ends with
        // its first saved value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The static buffer has 8 rows, so max must not exceed 8. Results are copied out as strings and
// survive the next call.
std::vector<std::string> get_paths(int kind, const char *suffix, unsigned max)
{
    static char bufs[8][ORB_PATH_SIZE];
    unsigned n = orb_standard_get_paths(kind, suffix, bufs, max);
    EXPECT_LE(n, max);
    return std::vector<std::string>(bufs, bufs + n);
}

TEST_F(SystemTest, ConfigPathsFollowTheXdgRules)
{
    char home_template[] = "/tmp/orb_home_XXXXXX";
    ASSERT_NE(mkdtemp(home_template), nullptr);
    std::string home = home_template;

    using V = std::vector<std::string>;
    // Expected paths are listed in priority order. For example, "rel::/a:" splits into "rel", "",
    // "/a" and "", of which "/a" alone counts; /etc/xdg comes in when no list is given or the list
    // is empty.
    const struct {
        const char *name;
        std::optional<std::string> config_home, config_dirs;
        bool with_home;
        const char *suffix;
        unsigned max;
        V expected;
    } cases[] = {
        {"defaults", {}, {}, true, "Orbkit", 8, {home + "/.config/Orbkit", "/etc/xdg/Orbkit"}},
        {"no suffix", {}, {}, true, nullptr, 8, {home + "/.config", "/etc/xdg"}},
        {"max 1", {}, {}, true, "S", 1, {home + "/.config/S"}},
        {"variables", "/cfg", "/a:/b", true, "S", 8, {"/cfg/S", "/a/S", "/b/S"}},
        {"empty and relative entries are ignored",
         "",
         "rel::/a:",
         true,
         "S",
         8,
         {home + "/.config/S", "/a/S"}},
        {"relative config home is ignored",
         "rel",
         "",
         true,
         "S",
         8,
         {home + "/.config/S", "/etc/xdg/S"}},
        {"no home", {}, {}, false, "S", 8, {"/etc/xdg/S"}},
        {"config home without HOME", "/cfg", {}, false, "S", 8, {"/cfg/S", "/etc/xdg/S"}},
        {"max 0", {}, {}, true, "S", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's variables don't leak into the next.
        ScopedEnv env;
        env.set("HOME", c.with_home ? std::optional<std::string>(home) : std::nullopt);
        env.set("XDG_CONFIG_HOME", c.config_home);
        env.set("XDG_CONFIG_DIRS", c.config_dirs);
        EXPECT_EQ(get_paths(ORB_PATH_CONFIG_DIRECTORY, c.suffix, c.max), c.expected);
    }
    EXPECT_TRUE(errors.empty());
    rmdir(home_template);
}

TEST_F(SystemTest, TruncatedPathsAreReported)
{
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", {});
    env.set("HOME", "/" + std::string(ORB_PATH_SIZE, 'h'));
    EXPECT_TRUE(get_paths(ORB_PATH_CONFIG_DIRECTORY, "S", 8).empty());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Ignoring truncated path in orb_standard_get_paths()");

    // A suffix that makes an otherwise short path too long.
    errors.clear();
    env.set("HOME", "/tmp");
    // "/tmp/.config/" has 13 characters, so the whole path has ORB_PATH_SIZE + 1 and overflows
    // through the suffix.
    std::string suffix(ORB_PATH_SIZE - 12, 's');
    EXPECT_TRUE(get_paths(ORB_PATH_CONFIG_DIRECTORY, suffix.c_str(), 8).empty());
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SystemTest, ExecutableDirectory)
{
    char exe[PATH_MAX];
    // readlink() adds no terminating zero, so the string is built from the returned length.
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(len, 0);
    std::string dir(exe, (size_t)len);
    dir.resize(dir.rfind('/'));

    EXPECT_EQ(get_paths(ORB_PATH_EXECUTABLE_DIRECTORY, nullptr, 4), std::vector<std::string>{dir});
    EXPECT_EQ(get_paths(ORB_PATH_EXECUTABLE_DIRECTORY, "x", 1),
              std::vector<std::string>{dir + "/x"});
    EXPECT_TRUE(get_paths(42, nullptr, 4).empty());
    EXPECT_TRUE(errors.empty());
}

} // namespace
