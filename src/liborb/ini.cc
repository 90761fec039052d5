// SPDX-License-Identifier: MIT
/*
 * INI reader, and the model patch file built on it.
 *
 * The reader works line by line in a fixed buffer and hands each key line to a callback;
 * nothing is allocated. The patch loader installs modified copies of the models table and
 * of the device match table; they, and every table or name that a later patch replaced,
 * live until process exit.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libkel/array.h>
#include <libkel/device.h>

#include "class_priv.h"
#include "common_priv.h"
#include "file_priv.h"
#include "ini.h"
#include "model.h"
#include "system.h"

namespace
{

const size_t LINE_SIZE = 1024;
const size_t SECTION_SIZE = 256;

inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
inline bool is_blank_or_eol(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int parse_error(unsigned int line_number, const char *path, const char *expected)
{
    return orb_error(ORB_ERROR_PARSE, "Parse error (INI) on line %u in '%s', expected %s",
                     line_number, path, expected);
}

// Drops the rest of a physical line that did not fit in the buffer. Returns false when the
// line had nothing more (it ended right at the buffer's end).
bool skip_rest_of_line(FILE *fp)
{
    int c = getc(fp);
    if (c == EOF || c == '\n')
        return false;
    while (c != EOF && c != '\n')
        c = getc(fp);
    return true;
}

} // namespace

int orb_ini_walk_fp(FILE *fp, const char *path, orb_ini_callback_func *f, void *udata)
{
    char line[LINE_SIZE];
    char section[SECTION_SIZE];
    bool has_section = false;
    unsigned int line_number = 0;

    if (!path)
        path = "?";

    while (fgets(line, sizeof(line), fp)) {
        line_number++;

        size_t len = strlen(line);
        if (len == sizeof(line) - 1 && line[len - 1] != '\n' && skip_rest_of_line(fp))
            orb_log(ORB_LOG_WARNING, "Line %u in '%s' truncated to %zu characters", line_number,
                    path, sizeof(line) - 1);

        char *s = line;
        while (is_blank(*s))
            s++;
        if (!*s || *s == '\r' || *s == '\n' || *s == '#' || *s == ';')
            continue;

        if (*s == '[') {
            s++;
            while (is_blank(*s))
                s++;
            char *end = strchr(s, ']');
            if (!end)
                return parse_error(line_number, path, "[section]");
            for (const char *t = end + 1; *t; t++) {
                if (!is_blank_or_eol(*t))
                    return parse_error(line_number, path, "[section]");
            }
            while (end > s && is_blank(end[-1]))
                end--;
            if (end == s)
                return parse_error(line_number, path, "[section]");

            size_t name_len = static_cast<size_t>(end - s);
            if (name_len > sizeof(section) - 1)
                name_len = sizeof(section) - 1;
            memcpy(section, s, name_len);
            section[name_len] = 0;
            has_section = true;
            continue;
        }

        char *equal = strchr(s, '=');
        if (!equal)
            return parse_error(line_number, path, "key = value");
        char *key_end = equal;
        while (key_end > s && is_blank(key_end[-1]))
            key_end--;
        if (key_end == s)
            return parse_error(line_number, path, "key = value");
        *key_end = 0;

        char *value = equal + 1;
        while (is_blank(*value))
            value++;
        char *value_end = value + strlen(value);
        while (value_end > value && is_blank_or_eol(value_end[-1]))
            value_end--;
        *value_end = 0;

        int r = f(has_section ? section : nullptr, s, value, udata);
        if (r)
            return r;
    }

    if (ferror(fp)) {
        int errnum = errno;
        if (errnum == EIO)
            return orb_error(ORB_ERROR_IO, "I/O error while reading from '%s'", path);
        char buf[256];
        return orb_error(ORB_ERROR_SYSTEM, "fgets('%s') failed: %s", path,
                         _orb_strerror(errnum, buf, sizeof(buf)));
    }

    return 0;
}

int orb_ini_walk(const char *path, orb_ini_callback_func *f, void *udata)
{
    FILE *fp;
    int r = _orb_open_input_file(path, "File", &fp);
    if (r < 0)
        return r;

    r = orb_ini_walk_fp(fp, path, f, udata);
    fclose(fp);
    return r;
}

/* ------------------------------------------------------------------------------------------
 * Model patch files
 * ------------------------------------------------------------------------------------------ */

namespace
{

const char *const default_names[] = {"orbkit.ini", "Orbkit.ini"};

// The installed copies; null while the built-in tables are in use.
orb_model_info *current_models;
kel_match_spec *current_matches;
// Match tables and model names that a later patch replaced (void *, owned). A board
// monitor keeps matching against the table it was created with, and any thread may be
// formatting a message with a model name: nothing installed is freed before exit.
kel_array retired_blocks;
bool cleanup_registered;

struct patch_state {
    orb_model_info *models;
    kel_match_spec *matches;
    unsigned int matches_count;
    unsigned int matches_alloc;
};

void free_model_names(orb_model_info *models)
{
    for (unsigned int i = 0; i < orb_models_count; i++) {
        if (models[i].name != _orb_default_models[i].name)
            free(const_cast<char *>(models[i].name));
    }
}

void free_installed_tables()
{
    orb_models = _orb_default_models;
    if (current_models) {
        free_model_names(current_models);
        free(current_models);
        current_models = nullptr;
    }
    _orb_class_match_specs = _orb_default_match_specs;
    _orb_class_match_specs_count = _orb_default_match_specs_count;
    free(current_matches);
    current_matches = nullptr;
    for (size_t i = 0; i < retired_blocks.count; i++)
        free(_kel_array_get(&retired_blocks, void *, i));
    _kel_array_release_(&retired_blocks);
}

// Makes room to retire @p count more blocks, so that retiring cannot fail.
int reserve_retired(size_t count)
{
    int r = _kel_array_expand(&retired_blocks, void *, count);
    return r < 0 ? orb_libkel_translate_error(r) : 0;
}

void retire(void *block)
{
    _kel_array_push(&retired_blocks, block);
}

int rename_model(patch_state *state, const char *key, const char *value)
{
    for (unsigned int i = 0; i < orb_models_count; i++) {
        if (strcmp(orb_models[i].name, key) != 0)
            continue;

        // A name of the installed table may be in use: it is retired, not freed.
        bool installed = state->models == current_models;
        bool builtin = state->models[i].name == _orb_default_models[i].name;
        if (installed && !builtin) {
            int r = reserve_retired(1);
            if (r < 0)
                return r;
        }
        char *name = strdup(value);
        if (!name)
            return orb_error(ORB_ERROR_MEMORY, nullptr);
        if (!builtin) {
            if (installed) {
                retire(const_cast<char *>(state->models[i].name));
            } else {
                free(const_cast<char *>(state->models[i].name));
            }
        }
        state->models[i].name = name;
        return 0;
    }

    orb_log(ORB_LOG_WARNING, "Unknown Orbkit setting '%s.%s'", "Models", key);
    return 0;
}

int add_match(patch_state *state, const char *key, const char *value)
{
    kel_match_spec spec;
    if (kel_match_parse(key, &spec) < 0)
        return 0;

    if (*value) {
        const orb_class *cls = nullptr;
        for (unsigned int i = 0; i < _orb_classes_count; i++) {
            if (strcmp(_orb_classes[i].name, value) == 0) {
                cls = _orb_classes[i].cls;
                break;
            }
        }
        if (!cls) {
            orb_log(ORB_LOG_WARNING, "Cannot find device class '%s' for match '%s'", value, key);
            return 0;
        }
        spec.udata = const_cast<orb_class *>(cls);
    } else {
        spec.udata = nullptr;
    }

    if (state->matches_count == state->matches_alloc) {
        unsigned int alloc = state->matches_alloc ? state->matches_alloc * 2 : 8;
        kel_match_spec *matches = static_cast<kel_match_spec *>(
            realloc(state->matches, static_cast<size_t>(alloc) * sizeof(*matches)));
        if (!matches)
            return orb_error(ORB_ERROR_MEMORY, nullptr);
        state->matches = matches;
        state->matches_alloc = alloc;
    }
    state->matches[state->matches_count++] = spec;

    return 0;
}

int patch_ini_callback(const char *section, const char *key, const char *value, void *udata)
{
    patch_state *state = static_cast<patch_state *>(udata);

    if (section && strcmp(section, "Models") == 0)
        return rename_model(state, key, value);
    if (section && strcmp(section, "Devices") == 0)
        return add_match(state, key, value);

    if (section) {
        orb_log(ORB_LOG_WARNING, "Unknown Orbkit setting '%s.%s'", section, key);
    } else {
        orb_log(ORB_LOG_WARNING, "Unknown Orbkit setting '%s'", key);
    }
    return 0;
}

// Reads the patch file of one directory, if it has one: 1 when a file was read, 0 when the
// directory has none, or a negative error.
int load_directory(patch_state *state, const char *dir)
{
    for (const char *name : default_names) {
        char path[ORB_PATH_SIZE];
        if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path)))
            continue;

        // Anything but a regular file (a FIFO, a link to /dev/zero) is passed over like a
        // missing one, but with a warning: reading it would never end.
        orb_error_mask(ORB_ERROR_NOT_FOUND);
        orb_error_mask(ORB_ERROR_UNSUPPORTED);
        int r = orb_ini_walk(path, patch_ini_callback, state);
        orb_error_unmask();
        orb_error_unmask();
        if (r == ORB_ERROR_UNSUPPORTED)
            orb_log(ORB_LOG_WARNING, "%s", orb_error_last_message());
        if (r == ORB_ERROR_NOT_FOUND || r == ORB_ERROR_UNSUPPORTED)
            continue;
        if (r < 0)
            return r;
        return 1;
    }

    return 0;
}

int load_locations(patch_state *state, bool *rloaded)
{
    // Directories in reading order: the executable's, then the configuration directories
    // from the least to the most user-specific, so that the user's file is read last.
    const unsigned int max_dirs = 32;
    auto dirs = static_cast<char(*)[ORB_PATH_SIZE]>(malloc((max_dirs + 1) * ORB_PATH_SIZE));
    if (!dirs)
        return orb_error(ORB_ERROR_MEMORY, nullptr);

    unsigned int exe_count =
        orb_standard_get_paths(ORB_PATH_EXECUTABLE_DIRECTORY, nullptr, dirs, 1);
    unsigned int config_count =
        orb_standard_get_paths(ORB_PATH_CONFIG_DIRECTORY, "Orbkit", dirs + 1, max_dirs);

    int r = 0;
    for (unsigned int i = 0; i < exe_count + config_count; i++) {
        const char *dir = i < exe_count ? dirs[0] : dirs[config_count - (i - exe_count)];
        r = load_directory(state, dir);
        if (r < 0)
            break;
        if (r > 0)
            *rloaded = true;
        r = 0;
    }

    free(dirs);
    return r;
}

} // namespace

int orb_models_load_patch(const char *path)
{
    patch_state state = {};
    bool builtin_models = !current_models;

    if (builtin_models) {
        state.models =
            static_cast<orb_model_info *>(malloc(orb_models_count * sizeof(orb_model_info)));
        if (!state.models)
            return orb_error(ORB_ERROR_MEMORY, nullptr);
        memcpy(state.models, _orb_default_models, orb_models_count * sizeof(orb_model_info));
    } else {
        state.models = current_models;
    }

    bool loaded = false;
    int r;
    if (path) {
        r = orb_ini_walk(path, patch_ini_callback, &state);
        loaded = r >= 0;
    } else {
        r = load_locations(&state, &loaded);
    }
    if (r > 0)
        r = 0;
    if (r < 0 || !loaded)
        goto cleanup;

    if (state.matches_count) {
        if (current_matches) {
            r = reserve_retired(1);
            if (r < 0)
                goto cleanup;
        }
        unsigned int count = state.matches_count + _orb_default_match_specs_count;
        kel_match_spec *matches =
            static_cast<kel_match_spec *>(malloc(static_cast<size_t>(count) * sizeof(*matches)));
        if (!matches) {
            r = orb_error(ORB_ERROR_MEMORY, nullptr);
            goto cleanup;
        }
        memcpy(matches, state.matches, state.matches_count * sizeof(*matches));
        memcpy(matches + state.matches_count, _orb_default_match_specs,
               _orb_default_match_specs_count * sizeof(*matches));

        if (current_matches)
            retire(current_matches);
        current_matches = matches;
        _orb_class_match_specs = matches;
        _orb_class_match_specs_count = count;
    }
    if (builtin_models) {
        current_models = state.models;
        orb_models = state.models;
        state.models = nullptr;
    }
    if (!cleanup_registered) {
        atexit(free_installed_tables);
        cleanup_registered = true;
    }

cleanup:
    if (builtin_models && state.models) {
        free_model_names(state.models);
        free(state.models);
    }
    free(state.matches);
    return r;
}
