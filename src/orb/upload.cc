// SPDX-License-Identifier: MIT
/* orb upload FILE...: upload to the selected boards. Several files are candidates: each
 * board gets the first one that fits its model. */

#include "boot_check.h"
#include "cli.h"
#include "exit_codes.h"
#include "selection.h"
#include "station.h"
#include "task_runner.h"
#include "upload.h"
#include "value_checks.h"

namespace orbcli
{

// Registers the upload command and runs it: the boot check is compiled, the firmware loaded and a
// task description filled in, then handed to a runner. From there control goes either to station
// mode, which returns its own code, or to one pass over the selected boards. In that pass the
// serial followers must start before the runner does. The option struct is shared between the
// parser, which fills it, and the command's callback, which reads it later.
int UploadOptions::flags() const
{
    return (noreset ? ORB_UPLOAD_NORESET : 0) | (nocheck ? ORB_UPLOAD_NOCHECK : 0) |
           (wait ? ORB_UPLOAD_WAIT : 0);
}

FirmwareList::~FirmwareList()
{
    for (orb_firmware *fw : fws_)
        orb_firmware_unref(fw);
}

bool FirmwareList::load(const std::vector<std::string> &files)
{
    // A failure part way leaves the earlier files in the list, and the destructor releases them. A
    // firmware is added after its load succeeded, so the list holds no unset pointer.
    for (const auto &file : files) {
        orb_firmware *fw;
        if (orb_firmware_load(file.c_str(), nullptr, &fw) < 0)
            return false;
        fws_.push_back(fw);
    }
    return true;
}

namespace
{

int run_upload(Session &session, const UploadOptions &upload)
{
    // The expression is compiled before any file is loaded or board selected, so a bad one ends
    // the command early.
    BootCheck check(session);
    if (!upload.check.empty()) {
        int code = check.compile(upload.check);
        if (code)
            return code;
    }
    FirmwareList firmwares;
    if (!firmwares.load(upload.files))
        return EXIT_FIRMWARE;

    int flags = upload.flags();
    TaskKind kind;
    kind.name = "upload";
    kind.files = upload.files;
    kind.flags = flags;
    kind.retries = upload.retries;
    // The callback borrows the firmware list by reference, so the list has to be declared before
    // the runner and outlive it.
    kind.create = [&firmwares, flags](orb_board *board, orb_task **rtask) {
        return orb_upload(board, firmwares.data(), firmwares.size(), flags, rtask);
    };
    if (!upload.check.empty())
        kind.check = &check;
    // With --monitor the summary is printed at the end of this function, so the runner must not
    // print its own.
    kind.caller_reports_summary = upload.monitor;
    TaskRunner runner(session, kind);
    // Station mode takes boards as they appear, so it branches off before the selection below.
    if (upload.watch)
        return run_station(session, runner, kind.check ? &check : nullptr, upload.skip_done);

    std::vector<BoardPtr> boards;
    int code = select_boards(session, is_programmable_board, &boards);
    if (code)
        return code;
    // One follower per board for the monitor and one for the check: 3 boards with both need 6. The
    // limit is tested before anything is flashed.
    uint64_t followers = boards.size() * ((upload.monitor ? 1 : 0) + (kind.check ? 1 : 0));
    if (!session.can_follow(followers))
        return EXIT_FAILURE_OTHER;
    /* Following starts now, so that the first lines of the new program are not missed. */
    SerialMonitor monitor(session, upload.monitor_options);
    if (upload.monitor) {
        code = monitor.prepare(boards.size());
        if (code)
            return code;
        monitor.follow(boards, true);
    }
    if (kind.check)
        check.follow(boards);
    code = runner.run(boards);
    if (!upload.monitor)
        return code;
    /* The summary is the command's last line, with the code the command ends with (130
     * when the monitor is interrupted). */
    if (code == EXIT_OK)
        code = monitor.run();
    // The runner's counts are kept but its exit code is replaced, since the monitor, which runs
    // only after a successful upload, may have changed it.
    Summary summary = runner.summary();
    summary.exit_code = code;
    session.output().report_summary(summary);
    return code;
}

} // namespace

void add_upload_command(Cli &cli)
{
    auto sub = cli.add_command("upload", "Upload firmware to the selected boards", TASK_OPTIONS);
    // The parser writes into these fields through references. The callback stored at the end holds
    // a share, which keeps them alive after this function returns.
    auto upload = std::make_shared<UploadOptions>();
    sub->add_option("FILE", upload->files,
                    "Firmware files (Intel HEX or ELF); each board gets the first that fits "
                    "its model")
        ->required();
    auto noreset =
        sub->add_flag("--noreset", upload->noreset, "Leave the board in its bootloader afterwards");
    sub->add_flag("--nocheck", upload->nocheck,
                  "Upload the first file without checking that it fits the board");
    sub->add_option("--retries", upload->retries,
                    "Try a board again up to N times when its transfer fails (an I/O error, "
                    "the board lost), from its bootloader; not for a refused firmware")
        ->type_name("N")
        ->check(count_check(0, 100, "retries"));
    sub->add_flag("--wait", upload->wait,
                  "Wait for the board's button instead of rebooting it (within --timeout)");
    auto monitor = sub->add_flag("--monitor", upload->monitor,
                                 "Then stay as 'orb monitor' on the boards (until Ctrl-C)");
    for (auto opt : add_monitor_options(sub, upload->monitor_options))
        opt->needs(monitor)->group("With --monitor, as for 'orb monitor'");
    auto check =
        sub->add_option("--check", upload->check,
                        "After the reset, wait (within --timeout) for a line of the "
                        "board's serial output that matches REGEX (RE2 syntax, see orb(1)); "
                        "exit 8 when none does")
            ->type_name("REGEX")
            ->check(regex_check());
    // With --noreset the board stays in its bootloader, so the new program would print no line to
    // match.
    check->excludes(noreset);
    auto watch = sub->add_flag("--watch", upload->watch,
                               "Station mode: flash every matching board as it appears, until "
                               "Ctrl-C")
                     ->excludes(monitor);
    sub->add_flag("--skip-done", upload->skip_done,
                  "With --watch: skip a serial number already flashed in this run")
        ->needs(watch);
    cli.commands.push_back(
        {sub, [upload](Session &session) { return run_upload(session, *upload); }});
}

} // namespace orbcli
