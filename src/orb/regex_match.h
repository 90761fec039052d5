// SPDX-License-Identifier: MIT
/*
 * Regular expressions from the command line (upload --check, monitor --until), matched
 * against lines of a board's serial output. The pattern comes from outside, so the engine
 * is one that matches in time linear in the line and within a fixed memory budget (RE2,
 * in its own syntax: Perl-like classes and repetition, no back-references or
 * look-around); a pattern that would need more than the budget is refused when it is
 * compiled, not found out while matching.
 */

#ifndef ORB_REGEX_MATCH_H
#define ORB_REGEX_MATCH_H

#include <memory>
#include <string>
#include <string_view>

namespace re2
{
class RE2;
}

namespace orbcli
{

class RegexMatcher
{
public:
    /* Memory that one compiled pattern may use, its matching included. */
    static constexpr long long MEMORY_BUDGET = 8 << 20;

    RegexMatcher();
    ~RegexMatcher();
    RegexMatcher(RegexMatcher &&) noexcept;
    RegexMatcher &operator=(RegexMatcher &&) noexcept;

    /* Compiles pattern; on failure returns false and puts the reason (a phrase that names
     * no option, e.g. "missing ): ((a)") in *why. */
    bool compile(const std::string &pattern, std::string *why);
    /* Whether the pattern is found anywhere in text (false before a successful compile). */
    bool search(std::string_view text) const;

    const std::string &pattern() const { return pattern_; }

private:
    std::unique_ptr<re2::RE2> re_;
    std::string pattern_;
};

} // namespace orbcli

#endif
