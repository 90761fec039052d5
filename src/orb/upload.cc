/* orb upload FILE...: upload to the selected boards. Several files are candidates: each
 * board gets the first one that fits its model. */

#include "cli.h"
#include "exit_codes.h"
#include "selection.h"
#include "task_runner.h"
#include "upload.h"

namespace orbcli
{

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
    FirmwareList firmwares;
    if (!firmwares.load(upload.files))
        return EXIT_FIRMWARE;

    std::vector<BoardPtr> boards;
    int code = select_boards(session, is_programmable_board, &boards);
    if (code)
        return code;

    int flags = upload.flags();
    TaskKind kind;
    kind.name = "upload";
    kind.files = upload.files;
    kind.flags = flags;
    kind.create = [&firmwares, flags](orb_board *board, orb_task **rtask) {
        return orb_upload(board, firmwares.data(), firmwares.size(), flags, rtask);
    };
    TaskRunner runner(session, kind);
    return runner.run(boards);
}

} // namespace

void add_upload_command(Cli &cli)
{
    auto sub = cli.add_command("upload", "Upload firmware to the selected boards");
    auto upload = std::make_shared<UploadOptions>();
    sub->add_option("FILE", upload->files,
                    "Firmware files (Intel HEX or ELF); each board gets the first that fits "
                    "its model")
        ->required();
    sub->add_flag("--noreset", upload->noreset, "Leave the board in its bootloader afterwards");
    sub->add_flag("--nocheck", upload->nocheck,
                  "Upload the first file without checking that it fits the board");
    sub->add_flag("--wait", upload->wait,
                  "Wait for the board's button instead of rebooting it (within --timeout)");
    cli.commands.push_back(
        {sub, [upload](Session &session) { return run_upload(session, *upload); }});
}

} // namespace orbcli
