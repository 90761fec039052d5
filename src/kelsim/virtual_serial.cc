// SPDX-License-Identifier: MIT
/*
 * Serial endpoints of the virtual bus: pseudo-terminals that stand for the USB serial
 * interfaces of virtual boards, made when a host opens the line.
 *
 * A line's "IOCalloutDevice" is the registry path of its service, which names no file: the
 * device library opens it through the bus's serial opener (open_serial_line()), which
 * makes the endpoint's pseudo-terminal if it has none and hands the host a descriptor of
 * the slave. Once no host has the slave open, the serial thread closes the master again,
 * so a board whose line nobody opened costs no descriptor. The line's settings are kept
 * from one pseudo-terminal to the next; what the board prints while no host has the line
 * open is dropped, as a USB device's output is while no port is open (a host's open
 * discards what was received before it anyway).
 *
 * Kernel interfaces and their quirks:
 * - The master is in packet mode (TIOCPKT) and the slave's local modes carry EXTPROC, which
 *   makes the kernel wake the master with TIOCPKT_IOCTL whenever the slave's settings
 *   change; the master reads the slave's settings with tcgetattr() (termios requests on a
 *   master act on its slave). The slave's settings stay while no slave is open. Once the
 *   last slave descriptor is closed, the master reports a hang-up (level-triggered, until a
 *   slave is opened again) and read() fails with EIO after what the host wrote before it
 *   closed: the serial thread then reads that, and retires the master.
 * - One thread serves every endpoint of the process: it waits on an epoll set of the
 *   masters and hands each packet to its endpoint, so a rack of boards costs no thread per
 *   board. The masters are edge-triggered: a wake-up reads until the master has nothing
 *   left, or a few packets and then re-arms it, so that one busy line does not starve the
 *   others.
 * - A change notice can come too late to see a short-lived rate: a host that sets 134 baud
 *   and at once 115200 again (the reboot request) leaves only 115200 to be read. A real
 *   board sees each line-coding request synchronously, so the serial port code tells the
 *   bus after each change (serial_line_changed(), the hook of the bus's backend set): on
 *   the slave of a live endpoint, the endpoint looks at the line on the caller's thread
 *   before the change returns. Descriptors of anything else cost one relaxed atomic load
 *   when no pseudo-terminal exists.
 *
 * Locks of an endpoint, in the order they are taken: life_mutex (the pseudo-terminal's
 * making and retiring), the serial thread's lock, line_mutex, mutex. Whoever waits for the
 * serial thread (SerialHub::remove()) holds none of the endpoint's locks.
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

namespace
{
unsigned speed_to_baud(speed_t speed);
}

/* ---- Serial endpoints ---- */

struct SerialEndpoint::State : std::enable_shared_from_this<State> {
    /* Held while the pseudo-terminal is made, retired or hung up. */
    std::mutex life_mutex;
    /* The master, -1 while no pseudo-terminal exists. Changed under life_mutex, line_mutex
       and mutex together, so any one of them keeps it; the serial thread reads it while it
       serves the endpoint, during which nobody else closes it. */
    int master = -1;
    /* The slave's node and device number, valid while master is. */
    std::string slave;
    dev_t rdev = 0;
    /* The line's settings, kept while no pseudo-terminal exists (life_mutex). */
    bool have_line = false;
    struct termios line = {};
    /* The endpoint's key in the serial thread's table, 0 while not served. */
    uint64_t hub_id = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    DataHandler data_handler;
    HostRecord output;
    bool hung_up = false;

    std::mutex line_mutex;
    LineHandler line_handler;
    unsigned last_baud = 9600;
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
            // EIO: no host has the line open (any more); retire_if_unused() follows.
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

    /* Opens the slave for a host with @p flags, making the pseudo-terminal first when there
       is none: the descriptor, or -1 with errno set. */
    int open_host(int flags);
    /* Closes the master once no host has the slave open. Run by the serial thread after it
       read what the master held and saw its hang-up. */
    void retire_if_unused();
    /* Closes the master for good: the host's reads and writes fail as after an unplug. */
    void hang_up();

    ~State()
    {
        if (master >= 0)
            close(master);
    }

private:
    bool make_line();
    void set_master(int fd);
    void forget_line();
};

/* The one thread that reads the masters of every endpoint. Started with the first
   pseudo-terminal; it lives as long as the process. */
class SerialHub
{
public:
    static SerialHub &get() { return process_wide<SerialHub>(); }

    /* Serves @p state's master from now on; false with errno set when it cannot. */
    bool add(const std::shared_ptr<SerialEndpoint::State> &state)
    {
        std::lock_guard lock(mutex_);
        if (epoll_fd_ < 0) {
            epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
            if (epoll_fd_ < 0)
                return false;
            start_signal_free_thread([this] { run(); }).detach();
        }
        uint64_t id = ++last_id_;
        struct epoll_event ev = {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = id;
        states_[id] = state;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, state->master, &ev) < 0) {
            int err = errno;
            states_.erase(id);
            errno = err;
            return false;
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
        using Served = SerialEndpoint::State::Served;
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
                Served served = state->serve();
                if (served == Served::DRAINED && (events[i].events & EPOLLHUP))
                    state->retire_if_unused();
                done(state, served);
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

/* The endpoints that have a pseudo-terminal, by the device number of its slave, for
   serial_line_changed(). */
struct SerialRegistry {
    std::mutex mutex;
    std::map<dev_t, std::weak_ptr<SerialEndpoint::State>> lines;
    std::atomic<unsigned> count{0};

    static SerialRegistry &get() { return process_wide<SerialRegistry>(); }

    /* May throw std::bad_alloc, adding nothing then. */
    void add(dev_t rdev, const std::shared_ptr<SerialEndpoint::State> &state)
    {
        std::lock_guard lock(mutex);
        lines[rdev] = state;
        count.store(static_cast<unsigned>(lines.size()), std::memory_order_relaxed);
    }

    void remove(dev_t rdev, const SerialEndpoint::State *state)
    {
        std::lock_guard lock(mutex);
        auto it = lines.find(rdev);
        if (it != lines.end()) {
            auto owner = it->second.lock();
            if (!owner || owner.get() == state)
                lines.erase(it);
        }
        count.store(static_cast<unsigned>(lines.size()), std::memory_order_relaxed);
    }
};

/* Makes the line of a new master raw, with EXTPROC so that setting changes wake the
   master, and at 9600 baud; termios requests on the master act on the slave, which is not
   open yet, so the master sees no hang-up before a host opens it. Null, or the name of the
   call that failed with errno set. */
const char *set_up_new_line(int master)
{
    struct termios tio;
    if (tcgetattr(master, &tio) < 0)
        return "tcgetattr()";
    cfmakeraw(&tio);
    tio.c_lflag |= EXTPROC;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    return tcsetattr(master, TCSANOW, &tio) < 0 ? "tcsetattr()" : nullptr;
}

} // namespace

void SerialEndpoint::State::set_master(int fd)
{
    std::lock_guard line_lock(line_mutex);
    std::lock_guard lock(mutex);
    master = fd;
}

/* Makes the pseudo-terminal, with the settings the line had last (life_mutex held). False
   with errno set, nothing left behind, when it cannot. */
bool SerialEndpoint::State::make_line()
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char name[128];
    struct stat st;
    int one = 1;
    bool ok = grantpt(fd) == 0 && unlockpt(fd) == 0 && ptsname_r(fd, name, sizeof(name)) == 0 &&
              stat(name, &st) == 0 && ioctl(fd, TIOCPKT, &one) == 0;
    if (ok && have_line)
        ok = tcsetattr(fd, TCSANOW, &line) == 0;
    else if (ok)
        ok = !set_up_new_line(fd);
    if (!ok) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    slave = name;
    rdev = st.st_rdev;
    set_master(fd);
    return true;
}

/* Closes the master (life_mutex held, the serial thread no longer serving it). */
void SerialEndpoint::State::forget_line()
{
    SerialRegistry::get().remove(rdev, this);
    int fd = master;
    set_master(-1);
    close(fd);
}

int SerialEndpoint::State::open_host(int flags)
{
    std::lock_guard life(life_mutex);
    {
        std::lock_guard lock(mutex);
        if (hung_up) {
            errno = ENOENT;
            return -1;
        }
    }
    bool made = master < 0;
    if (made && !make_line())
        return -1;
    int fd = open(slave.c_str(), flags | O_NOCTTY);
    if (fd >= 0 && made) {
        // Served only once the host has its end: a master without a slave open would
        // report a hang-up. An epoll set reports a descriptor that is readable when added.
        bool served = false;
        try {
            SerialRegistry::get().add(rdev, shared_from_this());
            served = SerialHub::get().add(shared_from_this());
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
        }
        if (!served) {
            int err = errno;
            close(fd);
            fd = -1;
            errno = err;
        }
    }
    if (fd < 0 && made) {
        int err = errno;
        forget_line();
        errno = err;
    }
    return fd;
}

void SerialEndpoint::State::retire_if_unused()
{
    std::lock_guard life(life_mutex);
    {
        std::lock_guard lock(mutex);
        if (hung_up || master < 0)
            return;
    }
    // A host that opened the line again meanwhile has cleared the hang-up.
    struct pollfd pfd = {master, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLHUP))
        return;
    // A host may have opened, written and closed again since the serial thread read the
    // master: what it wrote is read now, and no host can open the line before it is closed.
    while (serve() == Served::MORE)
        continue;
    if (tcgetattr(master, &line) == 0)
        have_line = true;
    SerialHub::get().remove(this);
    forget_line();
}

void SerialEndpoint::State::hang_up()
{
    {
        std::lock_guard life(life_mutex);
        std::lock_guard lock(mutex);
        if (hung_up)
            return;
        // From now on nobody makes or retires the pseudo-terminal but this call.
        hung_up = true;
    }
    SerialHub::get().remove(this);
    std::lock_guard life(life_mutex);
    // Closing the master hangs the line up for the host, as an unplug does.
    if (master >= 0)
        forget_line();
}

std::shared_ptr<SerialEndpoint> SerialEndpoint::create(std::string *)
{
    std::shared_ptr<SerialEndpoint> ep(new SerialEndpoint());
    ep->state_ = std::make_shared<State>();
    return ep;
}

SerialEndpoint::~SerialEndpoint()
{
    // Null when create() ran out of memory before the endpoint was complete.
    if (!state_)
        return;
    // The last reference may go on the serial thread (from a handler), which then lets the
    // state go itself.
    SerialHub::get().remove(state_.get());
    std::lock_guard life(state_->life_mutex);
    if (state_->master >= 0)
        SerialRegistry::get().remove(state_->rdev, state_.get());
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
    if (state_->master < 0)
        return static_cast<ssize_t>(text.size());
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

int SerialEndpoint::open_host(int flags)
{
    return state_->open_host(flags);
}

bool SerialEndpoint::line_open() const
{
    std::lock_guard lock(state_->mutex);
    return state_->master >= 0;
}

void SerialEndpoint::hang_up()
{
    state_->hang_up();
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
        std::shared_ptr<SerialEndpoint::State> state;
        {
            std::lock_guard lock(registry.mutex);
            auto it = registry.lines.find(st.st_rdev);
            if (it != registry.lines.end())
                state = it->second.lock();
        }
        // A board that cannot follow the change for want of memory misses it.
        if (state)
            kel_backend_guard([&] { state->check_line(); });
    }
    errno = saved_errno;
}

int open_serial_line(const char *path, int flags, int *rfd)
{
    std::string_view name(path);
    if (name.rfind(REGISTRY_ROOT, 0) != 0)
        return 0;
    try {
        auto obj = Bus::get().find_path(name);
        auto endpoint = obj ? obj->serial() : nullptr;
        if (!endpoint) {
            errno = ENOENT;
            return -1;
        }
        int fd = endpoint->open_host(flags);
        if (fd < 0)
            return -1;
        *rfd = fd;
        return 1;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace kel_virtual
