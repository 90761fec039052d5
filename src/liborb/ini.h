/*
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

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Called for every key line with its section (NULL before any section), key and value,
 * which are valid only during the call. A non-zero result stops the walk and becomes its
 * result.
 */
typedef int orb_ini_callback_func(const char *section, const char *key, const char *value,
                                  void *udata);

/**
 * Open @p path read-only and walk it with orb_ini_walk_fp(). Returns 0 at the end of the
 * file, the first non-zero result of @p f, or a negative error: ORB_ERROR_NOT_FOUND "File
 * '%s' does not exist", ORB_ERROR_PERMISSION, ORB_ERROR_IO, ORB_ERROR_SYSTEM when opening
 * fails, and the errors of orb_ini_walk_fp().
 */
int orb_ini_walk(const char *path, orb_ini_callback_func *f, void *udata);

/**
 * Walk the open stream @p fp; @p path only names the file in messages ("?" when NULL).
 * Returns 0 at the end of the stream, the first non-zero result of @p f, or a negative
 * error: ORB_ERROR_PARSE "Parse error (INI) on line %u in '%s', expected %s" for a bad
 * section or key line (keys before it have been handed to @p f already), ORB_ERROR_IO or
 * ORB_ERROR_SYSTEM on a read error. The stream is not closed.
 */
int orb_ini_walk_fp(FILE *fp, const char *path, orb_ini_callback_func *f, void *udata);

#ifdef __cplusplus
}
#endif

#endif
