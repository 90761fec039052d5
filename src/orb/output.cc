// SPDX-License-Identifier: MIT
/* Choice of the output form. */

#include <stdlib.h>
#include <unistd.h>

#include "output.h"

namespace orbcli
{

std::unique_ptr<Output> make_output(const Options &options)
{
    if (options.json)
        return make_json_output();
    bool terminal = isatty(STDERR_FILENO);
    const char *no_color = getenv("NO_COLOR");
    bool color = terminal && !(no_color && *no_color);
    return make_text_output(terminal, color, options.quiet);
}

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
