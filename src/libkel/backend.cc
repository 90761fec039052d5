// SPDX-License-Identifier: MIT
/*
 * The backend set of the process: the system set until another is installed, and the
 * backend modules that may install one on first use.
 *
 * The set in use is one atomic pointer, so that every device operation reads it without a
 * lock. The modules run once, under the state's lock, on the first thread that asks for the
 * set while none was installed; their entry points install through kel_backend_install(),
 * which only stores the pointer and so never waits for that lock. A module that fails ends
 * the search for good: its code and message are kept and handed to every later caller, as
 * the caller's own last error but unlogged, so that the failure is logged once.
 */

#include "backend_priv.h"
#include "hid_priv.h"
#include "platform_priv.h"

#include <libkel/common.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifdef KEL_BACKEND_MODULES
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

const kel_backend_set system_set = {"udev", &_kel_platform_udev, &_kel_hid_hidraw, nullptr};

struct BackendState {
    std::atomic<const kel_backend_set *> installed{nullptr};

    std::mutex mutex;
    std::vector<kel_backend_module_func *> builtin_modules;
    bool modules_done = false;
    int module_error = 0;
    char module_message[KEL_MESSAGE_SIZE] = {};

    // The serial openers of the sets that have one. A lock of its own: module entry points
    // give their set an opener while the lock above is held.
    std::mutex openers_mutex;
    std::vector<std::pair<const kel_backend_set *, kel_serial_open_func *>> serial_openers;

    // Never destroyed: HID reader threads and late static destructors may still ask. Built
    // in static storage, so that no entry point can fail to get it.
    static BackendState &get()
    {
        alignas(BackendState) static unsigned char storage[sizeof(BackendState)];
        static BackendState *state = new (storage) BackendState();
        return *state;
    }
};

// Set on the thread that runs the module entry points while they run: a device use from an
// entry point, before it installed a set, would wait for the lock that thread holds.
thread_local bool running_modules = false;

// The name of the first required operation missing from @set, or null when it is complete.
const char *missing_operation(const kel_backend_set *set)
{
    const kel_platform_ops *p = set->platform;
    const kel_hid_backend *h = set->hid;
    const std::pair<bool, const char *> required[] = {
        {p->list_services, "list_services"},
        {p->iterator_next, "iterator_next"},
        {p->iterator_free, "iterator_free"},
        {p->release, "release"},
        {p->get_parent, "get_parent"},
        {p->conforms_to, "conforms_to"},
        {p->get_path, "get_path"},
        {p->get_number, "get_number"},
        {p->get_text, "get_text"},
        {p->notifier_new, "notifier_new"},
        {p->notifier_free, "notifier_free"},
        {p->notifier_get_descriptor, "notifier_get_descriptor"},
        {p->notifier_add_arrivals, "notifier_add_arrivals"},
        {p->notifier_add_removals, "notifier_add_removals"},
        {p->notifier_clear, "notifier_clear"},
        {p->dispatch, "dispatch"},
        {h->open, "open"},
        {h->close, "close"},
        {h->get_input_info, "get_input_info"},
        {h->run_reader, "run_reader"},
        {h->stop_reader, "stop_reader"},
        {h->write_output, "write_output"},
        {h->write_feature, "write_feature"},
        {h->read_feature, "read_feature"},
    };
    for (const auto &[present, name] : required) {
        if (!present)
            return name;
    }
    return nullptr;
}

#ifdef KEL_BACKEND_MODULES

// The module directory: ORBKIT_MODULE_DIR, else "orbkit/modules" beside this library. The
// variable names code to load, so a program running with other rights than its user's
// (set-user-ID or set-group-ID) ignores it, as the dynamic loader does its own variables.
std::string module_directory()
{
    const char *dir = secure_getenv("ORBKIT_MODULE_DIR");
    if (dir)
        return dir;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&kel_backend_install), &info) || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/orbkit/modules";
}

// @text with control characters (C0, DEL, and the UTF-8 form of C1) written as \xHH, so
// that a file name cannot drive the terminal that shows the message.
std::string escaped(const std::string &text)
{
    std::string out;
    auto hex = [&out](unsigned char byte) {
        char buf[5];
        snprintf(buf, sizeof(buf), "\\x%02X", byte);
        out += buf;
    };
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            hex(c);
            hex(static_cast<unsigned char>(text[++i]));
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether the folder or file of @st may be trusted with code: only its owner and root may
// write it.
bool writable_by_others(const struct stat &st)
{
    return st.st_mode & (S_IWGRP | S_IWOTH);
}

// Whether @path is a module file that may be loaded: a regular file (not a FIFO, whose open
// in dlopen() would wait for a writer, nor a device) that only its owner and root may
// write. Skipped files get a warning.
bool module_file_is_safe(const std::string &path)
{
    // Non-blocking, so that a FIFO does not hang the open itself.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    bool opened = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0)
        close(fd);
    const char *why = !opened                  ? "cannot be read"
                      : !S_ISREG(st.st_mode)   ? "not a regular file"
                      : writable_by_others(st) ? "writable by others than its owner"
                                               : nullptr;
    if (why)
        kel_log(KEL_LOG_WARNING, "Skipping backend module '%s': %s", escaped(path).c_str(), why);
    return !why;
}

std::vector<std::string> module_files(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return files;
    struct stat st;
    if (fstat(dirfd(d), &st) == 0 && writable_by_others(st)) {
        kel_log(KEL_LOG_WARNING,
                "Ignoring backend module folder '%s': writable by others than its owner",
                escaped(dir).c_str());
        closedir(d);
        return files;
    }
    while (struct dirent *entry = readdir(d)) {
        size_t len = strlen(entry->d_name);
        if (len > 3 && !strcmp(entry->d_name + len - 3, ".so"))
            files.push_back(dir + "/" + entry->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// Loads @path and runs its entry point. A module that cannot be loaded or has no entry point
// is skipped with a warning (it serves nobody, and the system set still works). A module whose
// entry point ran stays loaded, whatever it answered: it may have left threads or objects
// behind.
int run_module_file(const std::string &path)
{
    if (!module_file_is_safe(path))
        return 0;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The loader's text names the file too.
        kel_log(KEL_LOG_WARNING, "Cannot load backend module '%s': %s", escaped(path).c_str(),
                escaped(dlerror()).c_str());
        return 0;
    }
    auto init =
        reinterpret_cast<kel_backend_module_func *>(dlsym(handle, KEL_BACKEND_MODULE_ENTRY));
    if (!init) {
        kel_log(KEL_LOG_WARNING, "Backend module '%s' has no %s()", escaped(path).c_str(),
                KEL_BACKEND_MODULE_ENTRY);
        dlclose(handle);
        return 0;
    }
    kel_log(KEL_LOG_DEBUG, "Running backend module '%s'", escaped(path).c_str());
    return init();
}

#endif

// Runs the modules until one installs a set or fails. Called with the state's lock held.
int run_modules_locked(BackendState &state)
{
    for (kel_backend_module_func *init : state.builtin_modules) {
        int r = init();
        if (r != 0 || state.installed.load())
            return r < 0 ? r : 0;
    }
#ifdef KEL_BACKEND_MODULES
    for (const std::string &path : module_files(module_directory())) {
        int r = run_module_file(path);
        if (r != 0 || state.installed.load())
            return r < 0 ? r : 0;
    }
#endif
    return 0;
}

} // namespace

int kel_backend_install(const kel_backend_set *set)
{
    if (!set || !set->platform || !set->hid)
        return kel_error(KEL_ERROR_SYSTEM, "Backend set '%s' lacks its %s",
                         set && set->name ? set->name : "(null)",
                         !set             ? "tables"
                         : !set->platform ? "device sources"
                                          : "HID backend");
    if (const char *missing = missing_operation(set))
        return kel_error(KEL_ERROR_SYSTEM, "Backend set '%s' lacks the operation %s()",
                         set->name ? set->name : "(unnamed)", missing);

    BackendState::get().installed.store(set, std::memory_order_release);
    kel_log(KEL_LOG_DEBUG, "Using the '%s' backends", set->name ? set->name : "(unnamed)");
    return 0;
}

void kel_backend_add_module(kel_backend_module_func *init)
{
    if (!init)
        return;
    kel_backend_guard([init] {
        auto &state = BackendState::get();
        std::lock_guard lock(state.mutex);
        if (std::find(state.builtin_modules.begin(), state.builtin_modules.end(), init) ==
            state.builtin_modules.end())
            state.builtin_modules.push_back(init);
    });
}

int kel_backend_install_serial_opener(const kel_backend_set *set, kel_serial_open_func *open)
{
    if (!set)
        return kel_error(KEL_ERROR_SYSTEM, "No backend set to give a serial opener to");
    return kel_backend_guard([set, open] {
        auto &state = BackendState::get();
        std::lock_guard lock(state.openers_mutex);
        auto &openers = state.serial_openers;
        auto it = std::find_if(openers.begin(), openers.end(),
                               [set](const auto &entry) { return entry.first == set; });
        if (it == openers.end() && open)
            openers.emplace_back(set, open);
        else if (it != openers.end() && open)
            it->second = open;
        else if (it != openers.end())
            openers.erase(it);
        return 0;
    });
}

int _kel_backend_get(const kel_backend_set **rset)
{
    auto &state = BackendState::get();
    if (const kel_backend_set *set = state.installed.load(std::memory_order_acquire)) {
        *rset = set;
        return 0;
    }

    if (running_modules)
        return kel_error(KEL_ERROR_SYSTEM,
                         "A backend module used the devices from its entry point before "
                         "installing its backends");

    std::lock_guard lock(state.mutex);
    if (!state.modules_done) {
        running_modules = true;
        int r = kel_backend_guard([&state] { return run_modules_locked(state); });
        running_modules = false;
        // Running out of memory is no verdict on the modules: the next use runs them again.
        if (r == KEL_ERROR_MEMORY && !state.installed.load())
            return r;
        state.modules_done = true;
        if (r < 0) {
            state.module_error = r;
            snprintf(state.module_message, sizeof(state.module_message), "%s",
                     kel_error_last_message());
            return r;
        }
    } else if (state.module_error < 0 && !state.installed.load()) {
        // Logged once already; leave the text as this caller's last error, unlogged.
        kel_error_mask(state.module_error);
        kel_error(state.module_error, "%s", state.module_message);
        kel_error_unmask();
        return state.module_error;
    }
    const kel_backend_set *set = state.installed.load(std::memory_order_acquire);
    *rset = set ? set : &system_set;
    return 0;
}

int _kel_platform_select(const kel_platform_ops **rops)
{
    const kel_backend_set *set;
    int r = _kel_backend_get(&set);
    if (r < 0)
        return r;
    *rops = set->platform;
    return 0;
}

int _kel_hid_select_backend(const kel_hid_backend **rbackend)
{
    const kel_backend_set *set;
    int r = _kel_backend_get(&set);
    if (r < 0)
        return r;
    *rbackend = set->hid;
    return 0;
}

void _kel_backend_serial_line_changed(int fd)
{
    const kel_backend_set *set = BackendState::get().installed.load(std::memory_order_acquire);
    if (set && set->serial_line_changed)
        set->serial_line_changed(fd);
}

int _kel_backend_open_serial(const char *path, int flags, int *rfd)
{
    auto &state = BackendState::get();
    const kel_backend_set *set = state.installed.load(std::memory_order_acquire);
    if (!set)
        return 0;
    kel_serial_open_func *open = nullptr;
    {
        std::lock_guard lock(state.openers_mutex);
        for (const auto &[owner, opener] : state.serial_openers) {
            if (owner == set)
                open = opener;
        }
    }
    return open ? open(path, flags, rfd) : 0;
}
