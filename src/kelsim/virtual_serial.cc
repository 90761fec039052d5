// SPDX-License-Identifier: MIT
/*
 * Serial endpoints of the virtual bus: pseudo-terminals that stand for the USB serial
 * interfaces of virtual boards.
 *
 * Kernel interfaces and their quirks:
 * - The master is in packet mode (TIOCPKT) and the slave's local modes carry EXTPROC, which
 *   makes the kernel wake the master with TIOCPKT_IOCTL whenever the slave's settings
 *   change; the master reads the slave's settings with tcgetattr() (termios requests on a
 *   master act on its slave). The slave's settings and the bytes written to the master
 *   stay while no slave is open, so the endpoint keeps no descriptor of its own on the
 *   slave: one descriptor per board. While no slave is open, the master reports a hang-up
 *   (level-triggered, for good) and read() fails with EIO; the endpoint takes both as "no
 *   host has the line open", not as the end of the line.
 * - One thread serves every endpoint of the process: it waits on an epoll set of the
 *   masters and hands each packet to its endpoint, so a rack of boards costs no thread per
 *   board. The masters are edge-triggered, since a closed line's hang-up would otherwise
 *   wake the thread without end: a wake-up reads until the master has nothing left, or a
 *   few packets and then re-arms it, so that one busy line does not starve the others.
 * - A change notice can come too late to see a short-lived rate: a host that sets 134 baud
 *   and at once 115200 again (the reboot request) leaves only 115200 to be read. A real
 *   board sees each line-coding request synchronously, so the serial port code tells the
 *   bus after each change (serial_line_changed(), the hook of the bus's backend set): on
 *   the slave of a live endpoint, the endpoint looks at the line on the caller's thread
 *   before the change returns. Descriptors of anything else cost one relaxed atomic load
 *   when no endpoint exists.
 */

#include "backends.h"
#include "virtual_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace kel_virtual
{

/* ---- Serial endpoints ---- */

namespace
{
unsigned speed_to_baud(speed_t speed);
}

struct SerialEndpoint::State {
    int master = -1;
    dev_t rdev = 0;
    /* The endpoint's key in the serial thread's table, 0 while not served. */
    uint64_t hub_id = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    DataHandler data_handler;
    HostRecord output;
    bool hung_up = false;

    std::mutex line_mutex;
    LineHandler line_handler;
    unsigned last_baud = 0;
    /* Held from reading the rate to the end of the handler's call, so that the serial
       thread and the host's thread deliver the rates in the order they were read, and a
       host's check that finds the rate already read returns only once it was delivered. */
    std::mutex delivery_mutex;

    /* Reads the line's rate and tells the handler when it changed. The handler runs
       without line_mutex: it takes the board's lock, which is held while a board sets up
       its endpoints. */
    void check_line()
    {
        std::lock_guard delivery(delivery_mutex);
        LineHandler handler;
        unsigned baud;
        {
            std::lock_guard lock(line_mutex);
            struct termios tio;
            if (master < 0 || tcgetattr(master, &tio) < 0)
                return;
            baud = speed_to_baud(cfgetospeed(&tio));
            if (baud == last_baud)
                return;
            last_baud = baud;
            handler = line_handler;
        }
        if (handler)
            handler(baud);
    }

    /* Takes one packet read from the master: data for the host's output and the data
       handler, or a change of the line settings. */
    void take_packet(const uint8_t *packet, size_t size)
    {
        if (packet[0] == TIOCPKT_DATA) {
            DataHandler handler;
            {
                std::lock_guard lock(mutex);
                output.append(reinterpret_cast<const char *>(packet + 1), size - 1);
                handler = data_handler;
            }
            cond.notify_all();
            if (handler && size > 1)
                handler(packet + 1, size - 1);
        } else if (packet[0] & TIOCPKT_IOCTL) {
            check_line();
        }
    }

    /* How one wake-up of the serial thread left the master. */
    enum class Served { DRAINED, MORE, FAILED };

    /* Serves one wake-up of the serial thread: reads what the master holds, at most
       SERVE_PACKETS packets. */
    Served serve()
    {
        static const int SERVE_PACKETS = 16;
        uint8_t buf[4097];
        for (int i = 0; i < SERVE_PACKETS; i++) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            // EIO: no host has the line open; its next open and write wake the master.
            if (n < 0)
                return errno == EAGAIN || errno == EIO ? Served::DRAINED : Served::FAILED;
            if (n == 0)
                return Served::DRAINED;
            // What the board cannot take for want of memory is lost, as on a board that
            // misses its input; the line goes on.
            kel_backend_guard([&] { take_packet(buf, static_cast<size_t>(n)); });
        }
        return Served::MORE;
    }

    ~State()
    {
        if (master >= 0)
            close(master);
    }
};

/* The one thread that reads the masters of every endpoint. Started with the first
   endpoint; it lives as long as the process. */
class SerialHub
{
public:
    static SerialHub &get() { return process_wide<SerialHub>(); }

    /* Serves @p state from now on; false with a reason in @p error. */
    bool add(const std::shared_ptr<SerialEndpoint::State> &state, std::string *error)
    {
        std::lock_guard lock(mutex_);
        if (epoll_fd_ < 0) {
            epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
            if (epoll_fd_ < 0)
                return fail("epoll_create1()", error);
            start_signal_free_thread([this] { run(); }).detach();
        }
        uint64_t id = ++last_id_;
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = id;
        states_[id] = state;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, state->master, &ev) < 0) {
            states_.erase(id);
            return fail("epoll_ctl()", error);
        }
        state->hub_id = id;
        return true;
    }

    /* Stops serving @p state: once this returns, the serial thread no longer reads its
       master (unless this runs on the serial thread, while it serves that very state). */
    void remove(SerialEndpoint::State *state)
    {
        std::unique_lock lock(mutex_);
        uint64_t id = state->hub_id;
        if (!id)
            return;
        state->hub_id = 0;
        states_.erase(id);
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, state->master, nullptr);
        if (std::this_thread::get_id() == thread_id_)
            return;
        served_.wait(lock, [&] { return serving_ != id; });
    }

private:
    static bool fail(const char *call, std::string *error)
    {
        if (error)
            *error = std::string(call) + " failed: " + strerror(errno);
        return false;
    }

    /* The state of key @p id, marked as served, or null when it went meanwhile. */
    std::shared_ptr<SerialEndpoint::State> take(uint64_t id)
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(id);
        if (it == states_.end())
            return nullptr;
        auto state = it->second.lock();
        if (state)
            serving_ = id;
        return state;
    }

    void done(const std::shared_ptr<SerialEndpoint::State> &state,
              SerialEndpoint::State::Served served)
    {
        using Served = SerialEndpoint::State::Served;
        {
            std::lock_guard lock(mutex_);
            serving_ = 0;
            if (served == Served::FAILED && state->hub_id) {
                states_.erase(state->hub_id);
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, state->master, nullptr);
                state->hub_id = 0;
            } else if (served == Served::MORE && state->hub_id) {
                // Re-arming an edge-triggered descriptor that is still readable queues a
                // new wake-up behind the others.
                struct epoll_event ev = {};
                ev.events = EPOLLIN | EPOLLET;
                ev.data.u64 = state->hub_id;
                epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, state->master, &ev);
            }
        }
        served_.notify_all();
    }

    void run()
    {
        {
            std::lock_guard lock(mutex_);
            thread_id_ = std::this_thread::get_id();
        }
        struct epoll_event events[64];
        for (;;) {
            int n = epoll_wait(epoll_fd_, events, 64, -1);
            if (n < 0 && errno != EINTR)
                return;
            for (int i = 0; i < n; i++) {
                auto state = take(events[i].data.u64);
                if (!state)
                    continue;
                done(state, state->serve());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable served_;
    int epoll_fd_ = -1;
    std::thread::id thread_id_;
    uint64_t last_id_ = 0;
    /* The key of the state being served, 0 when none. */
    uint64_t serving_ = 0;
    std::map<uint64_t, std::weak_ptr<SerialEndpoint::State>> states_;
};

namespace
{

unsigned speed_to_baud(speed_t speed)
{
    static const struct {
        speed_t speed;
        unsigned baud;
    } table[] = {{B0, 0},          {B50, 50},         {B75, 75},         {B110, 110},
                 {B134, 134},      {B150, 150},       {B200, 200},       {B300, 300},
                 {B600, 600},      {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
                 {B4800, 4800},    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                 {B57600, 57600},  {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                 {B921600, 921600}};
    for (auto &row : table) {
        if (row.speed == speed)
            return row.baud;
    }
    return 0;
}

/* Live endpoints by the device number of their slave, for serial_line_changed(). */
struct SerialRegistry {
    std::mutex mutex;
    std::map<dev_t, std::weak_ptr<SerialEndpoint>> endpoints;
    std::atomic<unsigned> count{0};

    static SerialRegistry &get() { return process_wide<SerialRegistry>(); }
};

/* Makes the line raw from the start, so nothing the board sends is echoed back to it before
   the host sets the line up, with EXTPROC so that setting changes wake the master; termios
   requests on the master act on the slave, which stays closed, so the master sees no
   hang-up before a host first opens the line. Gives the device number of the slave @p
   name through @p rdev. Null, or the name of the call that failed with errno set. */
const char *set_up_line(int master, const char *name, dev_t *rdev)
{
    struct termios tio;
    if (tcgetattr(master, &tio) < 0)
        return "tcgetattr()";
    cfmakeraw(&tio);
    tio.c_lflag |= EXTPROC;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(master, TCSANOW, &tio) < 0)
        return "tcsetattr()";
    struct stat st;
    if (stat(name, &st) < 0)
        return "stat()";
    *rdev = st.st_rdev;
    return nullptr;
}

} // namespace

std::shared_ptr<SerialEndpoint> SerialEndpoint::create(std::string *error)
{
    auto fail = [&](const char *call) -> std::shared_ptr<SerialEndpoint> {
        if (error)
            *error = std::string(call) + " failed: " + strerror(errno);
        return nullptr;
    };

    auto state = std::make_shared<State>();
    state->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (state->master < 0)
        return fail("posix_openpt()");
    if (grantpt(state->master) < 0 || unlockpt(state->master) < 0)
        return fail("unlockpt()");
    char name[128];
    if (ptsname_r(state->master, name, sizeof(name)) != 0)
        return fail("ptsname_r()");
    if (const char *call = set_up_line(state->master, name, &state->rdev))
        return fail(call);
    state->last_baud = 9600;
    int one = 1;
    if (ioctl(state->master, TIOCPKT, &one) < 0)
        return fail("ioctl(TIOCPKT)");

    std::shared_ptr<SerialEndpoint> ep(new SerialEndpoint());
    ep->path_ = name;
    ep->state_ = state;
    if (!SerialHub::get().add(state, error))
        return nullptr;
    auto &registry = SerialRegistry::get();
    std::lock_guard lock(registry.mutex);
    registry.endpoints[state->rdev] = ep;
    registry.count.store(static_cast<unsigned>(registry.endpoints.size()),
                         std::memory_order_relaxed);
    return ep;
}

SerialEndpoint::~SerialEndpoint()
{
    // Null when create() ran out of memory before the endpoint was complete.
    if (!state_)
        return;
    {
        auto &registry = SerialRegistry::get();
        std::lock_guard lock(registry.mutex);
        auto it = registry.endpoints.find(state_->rdev);
        if (it != registry.endpoints.end() && it->second.expired())
            registry.endpoints.erase(it);
        registry.count.store(static_cast<unsigned>(registry.endpoints.size()),
                             std::memory_order_relaxed);
    }
    // The last reference may go on the serial thread (from a handler), which then lets the
    // state go itself.
    SerialHub::get().remove(state_.get());
}

unsigned SerialEndpoint::baudrate() const
{
    std::lock_guard lock(state_->line_mutex);
    return state_->last_baud;
}

void SerialEndpoint::set_line_handler(LineHandler handler)
{
    std::lock_guard lock(state_->line_mutex);
    state_->line_handler = std::move(handler);
}

void SerialEndpoint::set_data_handler(DataHandler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->data_handler = std::move(handler);
}

ssize_t SerialEndpoint::print(std::string_view text)
{
    std::lock_guard lock(state_->mutex);
    if (state_->hung_up)
        return -1;
    ssize_t n = write(state_->master, text.data(), text.size());
    if (n < 0)
        return errno == EAGAIN ? 0 : -1;
    return n;
}

std::string SerialEndpoint::host_output() const
{
    std::lock_guard lock(state_->mutex);
    return state_->output.text();
}

bool SerialEndpoint::wait_host_output(size_t size, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    return state_->cond.wait_for(lock, timeout, [&] { return state_->output.total() >= size; });
}

void SerialEndpoint::hang_up()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->hung_up)
            return;
        state_->hung_up = true;
    }
    SerialHub::get().remove(state_.get());
    // Closing the master hangs the line up for the host, as an unplug does.
    std::lock_guard lock(state_->line_mutex);
    close(state_->master);
    state_->master = -1;
}

bool SerialEndpoint::hung_up() const
{
    std::lock_guard lock(state_->mutex);
    return state_->hung_up;
}

void SerialEndpoint::check_line()
{
    state_->check_line();
}

/* Called by the serial port code after each successful change of a line's settings. */
void serial_line_changed(int fd)
{
    auto &registry = SerialRegistry::get();
    if (!registry.count.load(std::memory_order_relaxed))
        return;

    int saved_errno = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        std::shared_ptr<SerialEndpoint> ep;
        {
            std::lock_guard lock(registry.mutex);
            auto it = registry.endpoints.find(st.st_rdev);
            if (it != registry.endpoints.end())
                ep = it->second.lock();
        }
        // A board that cannot follow the change for want of memory misses it.
        if (ep)
            kel_backend_guard([&] { ep->check_line(); });
    }
    errno = saved_errno;
}

} // namespace kel_virtual
