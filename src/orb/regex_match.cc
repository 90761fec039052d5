// SPDX-License-Identifier: MIT
/* Command-line regular expressions on RE2. */

#include <re2/re2.h>

#include "regex_match.h"

namespace orbcli
{

// Wraps one compiled RE2 pattern: compile() builds it and search() then looks for it in each text.
// These members are defined here because the header only declares RE2, and destroying the
// unique_ptr needs the complete type.
RegexMatcher::RegexMatcher() = default;
RegexMatcher::~RegexMatcher() = default;
RegexMatcher::RegexMatcher(RegexMatcher &&) noexcept = default;
RegexMatcher &RegexMatcher::operator=(RegexMatcher &&) noexcept = default;

bool RegexMatcher::compile(const std::string &pattern, std::string *why)
{
    RE2::Options options;
    options.set_max_mem(MEMORY_BUDGET);
    /* Errors are reported by the caller, once, not printed by the engine. */
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
        if (re->error_code() == RE2::ErrorPatternTooLarge) {
            *why = "the expression needs more than " + std::to_string(MEMORY_BUDGET >> 20) +
                   " MiB to match; write it with smaller repetition counts";
        } else if (re->error_code() == RE2::ErrorRepeatSize) {
            *why = re->error() + " (counts go up to 1000, nested counts multiplied included)";
        } else {
            *why = re->error();
        }
        return false;
    }
    // Stored only after success, so a failed compile leaves an earlier pattern in use.
    re_ = std::move(re);
    pattern_ = pattern;
    return true;
}

bool RegexMatcher::search(std::string_view text) const
{
    // Pointer and size are passed on, so text needs no terminating null.
    return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

} // namespace orbcli
