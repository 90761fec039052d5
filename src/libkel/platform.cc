/*
 * Kernel version probe: the release text of uname() ("6.1.0-18-amd64") reduced to
 * major * 10000 + minor * 100 + patch, computed once per process.
 */

#include <atomic>
#include <sys/utsname.h>

#include <libkel/common.h>

uint32_t _kel_parse_kernel_release(const char *release)
{
    if (!release)
        return 0;

    // "%u.%u.%u": up to three dot-separated decimal fields; the first field that does not
    // start with a digit ends the parse and it and the following fields count as 0.
    static const uint32_t weights[3] = {10000, 100, 1};
    uint32_t version = 0;
    const char *p = release;
    for (int i = 0; i < 3; i++) {
        if (*p < '0' || *p > '9')
            break;
        uint32_t field = 0;
        while (*p >= '0' && *p <= '9') {
            // Clamp absurd fields instead of overflowing.
            if (field < 100000)
                field = field * 10 + static_cast<uint32_t>(*p - '0');
            p++;
        }
        version += field * weights[i];
        if (*p != '.')
            break;
        p++;
    }
    return version;
}

uint32_t kel_darwin_version(void)
{
    // Concurrent first calls compute the same value; the atomic keeps that race benign.
    static std::atomic<uint32_t> cached{0};

    uint32_t version = cached.load(std::memory_order_relaxed);
    if (!version) {
        struct utsname name;
        if (uname(&name) < 0)
            return 0;
        version = _kel_parse_kernel_release(name.release);
        cached.store(version, std::memory_order_relaxed);
    }
    return version;
}
