// SPDX-License-Identifier: MIT
/* Choice of the output form, and what all forms share. */

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"

namespace orbcli
{

namespace
{

/* Whether dir holds the terminfo entry of term, in either layout (by first letter, or by
 * its hexadecimal code). */
bool has_terminfo_entry(const std::string &dir, const std::string &term)
{
    // An empty part of TERMINFO_DIRS, or an empty TERMINFO, ends up here; without this check the
    // path would start at the root directory.
    if (dir.empty())
        return false;
    char hex[3];
    // The cast keeps a byte above 0x7f from being sign-extended, so the code always fits two
    // digits.
    snprintf(hex, sizeof(hex), "%02x", (unsigned char)term[0]);
    struct stat st;
    // For "xterm" this tries dir/x/xterm, then dir/78/xterm.
    for (const std::string &sub : {std::string(1, term[0]), std::string(hex)}) {
        std::string path = dir + "/" + sub + "/" + term;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return true;
    }
    return false;
}

} // namespace

bool terminal_handles_bars(const char *term)
{
    // A slash is refused because the name becomes part of a file path below.
    if (!term || !*term || !strcmp(term, "dumb") || !strcmp(term, "unknown") || strchr(term, '/'))
        return false;
    std::vector<std::string> dirs;
    if (const char *own = getenv("TERMINFO"))
        dirs.push_back(own);
    if (const char *home = getenv("HOME"))
        dirs.push_back(std::string(home) + "/.terminfo");
    if (const char *list = getenv("TERMINFO_DIRS")) {
        std::string rest = list;
        // Each pass takes the part before the first colon and erases it with the colon; for "a:b"
        // the loop adds a, and b is left for the push after it.
        for (size_t pos; (pos = rest.find(':')) != std::string::npos; rest.erase(0, pos + 1))
            dirs.push_back(rest.substr(0, pos));
        dirs.push_back(rest);
    }
    for (const char *dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                            "/usr/lib/terminfo", "/usr/local/share/terminfo"})
        dirs.push_back(dir);
    for (const auto &dir : dirs) {
        if (has_terminfo_entry(dir, term))
            return true;
    }
    return false;
}

std::unique_ptr<Output> make_output(const Options &options)
{
    if (options.json)
        return make_json_output();
    // This decides colour as well as the default progress, so --progress bars with standard error
    // in a pipe gives bars without colour.
    bool terminal = isatty(STDERR_FILENO) && terminal_handles_bars(getenv("TERM"));
    ProgressMode progress = terminal ? ProgressMode::BARS : ProgressMode::PLAIN;
    if (options.progress == "bars") {
        progress = ProgressMode::BARS;
    } else if (options.progress == "plain") {
        progress = ProgressMode::PLAIN;
    } else if (options.progress == "none") {
        progress = ProgressMode::NONE;
    }
    // An empty NO_COLOR counts as unset.
    const char *no_color = getenv("NO_COLOR");
    bool color = terminal && !(no_color && *no_color);
    return make_text_output(progress, color, options.quiet);
}

// A success becomes exit code 1 if the writer has lost output by now; a code that is already
// nonzero is kept. The explicit this-> is needed because the parameter hides the method of the
// same name.
void Output::report_summary(const Summary &summary)
{
    summarized_ = true;
    if (summary.exit_code == 0 && writer_.incomplete()) {
        Summary lost = summary;
        lost.exit_code = 1;
        this->summary(lost);
        return;
    }
    this->summary(summary);
}

void Output::usage_error(std::string_view text)
{
    writer_.write(OutputWriter::STDERR, "orb: " + std::string(text) + "\n");
}

std::string visible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned int value) {
        char buf[8];
        snprintf(buf, sizeof(buf), "\\x%02x", value);
        out += buf;
    };
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            // Newline and carriage return are escaped too, so the result stays on one line; only
            // tab passes.
            if ((c < 0x20 && c != '\t') || c == 0x7f) {
                escape(c);
            } else {
                out += (char)c;
            }
            i++;
            continue;
        }
        /* A well-formed UTF-8 sequence (no overlong form, no surrogate, at most U+10FFFF). */
        size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        // Lead bytes above 0xf4 would encode values past U+10FFFF. Continuation bytes and the
        // overlong leads 0xc0 and 0xc1 have already got length 0.
        if (c > 0xf4)
            len = 0;
        // The lead byte gives the top bits and each continuation byte adds six: e2 82 ac goes 0x2,
        // 0x82, 0x20ac.
        unsigned int cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
        // The length is checked before any continuation byte is read, so a sequence cut off at the
        // end of the text is escaped, not read past.
        bool ok = len && i + len <= text.size();
        for (size_t k = 1; ok && k < len; k++) {
            unsigned char next = (unsigned char)text[i + k];
            ok = (next & 0xc0) == 0x80;
            cp = (cp << 6) | (next & 0x3f);
        }
        // e0 80 af decodes to 0x2f, below 0x800, and is refused as overlong. Two-byte forms need
        // no such test, since a lead of at least 0xc2 gives 0x80 or more.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
                   (cp >= 0xd800 && cp <= 0xdfff)))
            ok = false;
        if (!ok) {
            // Only the lead byte is consumed, so the next one is judged afresh: e2 followed by "A"
            // gives "\xe2A".
            escape(c);
            i++;
        } else if (cp >= 0x80 && cp <= 0x9f) {
            /* C1 controls: CSI (U+009B) and OSC (U+009D) act as ESC [ and ESC ]. */
            escape(cp);
            // One escape stands for the whole sequence: c2 9b becomes "\x9b", the same text as a
            // stray 9b byte.
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// The names are string literals, so the caller frees nothing; a code without a case here becomes
// "other".
const char *error_code_name(int err)
{
    switch (err) {
    case 0:
        return "";
    case ORB_ERROR_MEMORY:
        return "memory";
    case ORB_ERROR_PARAMETER:
        return "parameter";
    case ORB_ERROR_UNSUPPORTED:
        return "unsupported";
    case ORB_ERROR_NOT_FOUND:
        return "not_found";
    case ORB_ERROR_EXISTS:
        return "exists";
    case ORB_ERROR_PERMISSION:
        return "permission";
    case ORB_ERROR_BUSY:
        return "busy";
    case ORB_ERROR_IO:
        return "io";
    case ORB_ERROR_MODE:
        return "mode";
    case ORB_ERROR_TIMEOUT:
        return "timeout";
    case ORB_ERROR_RANGE:
        return "range";
    case ORB_ERROR_SYSTEM:
        return "system";
    case ORB_ERROR_PARSE:
        return "parse";
    case ORB_ERROR_CANCELLED:
        return "cancelled";
    default:
        return "other";
    }
}

} // namespace orbcli
