// SPDX-License-Identifier: MIT
/*
 * Keeps C++ exceptions inside the device library.
 *
 * Every C entry point, backend operation (libkel/backend.h) and thread body whose code can
 * throw (a C++ allocation, a container, a std::function, a thread), in this library and in
 * the backends built on it in this project, runs that code through _kel_guard() or
 * _kel_guard_or(). An exception that escapes it is reported there, once, with kel_error():
 * std::bad_alloc as KEL_ERROR_MEMORY ("Memory error"), any other exception as
 * KEL_ERROR_SYSTEM with its text. Reporting allocates nothing, so it works when memory has
 * run out.
 *
 * The guards are the only place that catches: code between a guard and the allocation that
 * throws keeps its state consistent by holding what it owns in RAII types.
 *
 * C++ only.
 */

#ifndef LIBKEL_GUARD_PRIV_H
#define LIBKEL_GUARD_PRIV_H

#include <exception>
#include <new>
#include <type_traits>

#include <libkel/common.h>

/* Reports the exception being handled (see above) and returns its code. Call only inside
   a catch block. Inline, so that every library of the device layer can guard its own
   entry points with nothing but the public kel_error(). */
inline int _kel_error_from_exception() noexcept
{
    // Rethrowing the exception being handled copies nothing and allocates nothing.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    } catch (const std::exception &e) {
        return kel_error(KEL_ERROR_SYSTEM, "%s", e.what());
    } catch (...) {
        return kel_error(KEL_ERROR_SYSTEM, "Unknown exception");
    }
}

/* Runs @body and returns its result: an int-like count or negative code, or nothing. When
   an exception escapes @body, returns the code of its report instead. */
template <typename F> auto _kel_guard(F &&body) noexcept -> decltype(body())
{
    using Result = decltype(body());
    try {
        return body();
    } catch (...) {
        int code = _kel_error_from_exception();
        if constexpr (!std::is_void_v<Result>)
            return static_cast<Result>(code);
    }
}

/* Runs @body, whose result cannot carry an error code (a pointer, a flag), and returns its
   result; when an exception escapes @body, reports it and returns @failure. */
template <typename T, typename F> T _kel_guard_or(T failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        _kel_error_from_exception();
        return failure;
    }
}

#endif
