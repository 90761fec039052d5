// SPDX-License-Identifier: MIT
/*
 * Keeps C++ exceptions inside the board library.
 *
 * Every C entry point whose body can throw (a C++ allocation, a container, a std::function,
 * a thread) runs the body through _orb_guard_or(). An exception that escapes the body is
 * reported there, once, with orb_error(): std::bad_alloc as ORB_ERROR_MEMORY ("Memory
 * error"), any other exception as ORB_ERROR_SYSTEM with its text. Reporting allocates
 * nothing, so it works when memory has run out.
 *
 * The guards are the only place that catches: code between a guard and the allocation that
 * throws keeps its state consistent by holding what it owns in RAII types.
 *
 * C++ only.
 */

#ifndef LIBORB_GUARD_PRIV_H
#define LIBORB_GUARD_PRIV_H

#include <exception>
#include <new>

#include "common.h"

/* Reports the exception being handled (see above) and returns its code. Call only inside
   a catch block. */
inline int _orb_error_from_exception() noexcept
{
    // Rethrowing the exception being handled copies nothing and allocates nothing.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    } catch (const std::exception &e) {
        return orb_error(ORB_ERROR_SYSTEM, "%s", e.what());
    } catch (...) {
        return orb_error(ORB_ERROR_SYSTEM, "Unknown exception");
    }
}

/* Runs @body, whose result cannot carry an error code (a pointer, a flag), and returns its
   result; when an exception escapes @body, reports it and returns @failure. */
template <typename T, typename F> T _orb_guard_or(T failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        _orb_error_from_exception();
        return failure;
    }
}

#endif
