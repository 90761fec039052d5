// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: a small INI reader.
 *
 * Grammar, line by line: leading blanks (spaces, tabs) are skipped; empty lines and lines
 * starting with "#" or ";" are comments; "[name]" starts a section (blanks around the name
 * are dropped, only blanks may follow "]"); any other line is "key = value" (key up to the
 * first "=", value after it; blanks around both and the line end are dropped, the value may
 * be empty and may contain "="). Keys before any section have no section. Lines longer than
 * 1023 characters are cut, with a warning.
 */

#ifndef ORB_INI_H
#define ORB_INI_H

#include <stdio.h>

#include <liborb/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Called for every key line. The texts are valid only during the call.
 *
 * @param section The section, or NULL before any section.
 * @param key     The key.
 * @param value   The value, possibly empty.
 * @param udata   The pointer given to the walk.
 * @return 0 to go on; a non-zero result stops the walk and becomes its result.
 */
typedef int orb_ini_callback_func(const char *section, const char *key, const char *value,
                                  void *udata);

/**
 * Open @p path read-only and walk it with orb_ini_walk_fp().
 *
 * @param path  The file.
 * @param f     Called for every key line.
 * @param udata Handed to @p f.
 * @return 0 at the end of the file, the first non-zero result of @p f, or a negative error:
 *         ORB_ERROR_NOT_FOUND "File '%s' does not exist", ORB_ERROR_PERMISSION,
 *         ORB_ERROR_IO, ORB_ERROR_SYSTEM when opening fails, and the errors of
 *         orb_ini_walk_fp().
 */
ORB_API int orb_ini_walk(const char *path, orb_ini_callback_func *f, void *udata);

/**
 * Walk the open stream @p fp. The stream is not closed.
 *
 * @param fp    The stream.
 * @param path  Names the file in messages only ("?" when NULL).
 * @param f     Called for every key line.
 * @param udata Handed to @p f.
 * @return 0 at the end of the stream, the first non-zero result of @p f, or a negative
 *         error: ORB_ERROR_PARSE "Parse error (INI) on line %u in '%s', expected %s" for a
 *         bad section or key line (keys before it have been handed to @p f already),
 *         ORB_ERROR_IO or ORB_ERROR_SYSTEM on a read error.
 */
ORB_API int orb_ini_walk_fp(FILE *fp, const char *path, orb_ini_callback_func *f, void *udata);

#ifdef __cplusplus
}
#endif

#endif
