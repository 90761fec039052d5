# SPDX-License-Identifier: MIT
# fish completion of orb: commands, their options, firmware files for upload and the ids of
# the boards present for -B/--board.

function __orb_boards
    orb list --json 2>/dev/null | string replace -rf '.*"type":"board".*"id":"([^"]*)".*' '$1'
end

set -l commands list upload reset reboot monitor doctor help
complete -c orb -f
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the boards present'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a upload -d 'Upload firmware to the selected boards'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a reset -d 'Reset the selected boards into their program'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a reboot -d 'Reboot the selected boards into their bootloader'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a monitor -d 'Show the serial output of the selected boards'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a doctor -d 'Check access to the boards and tell how to fix it'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help of a command'
complete -c orb -n "__fish_seen_subcommand_from help" -a "$commands"

# Options that every command takes.
complete -c orb -s B -l board -x -a '(__orb_boards)' -d 'Select a board (serial number, id, location, tag or path)'
complete -c orb -l all -d 'Select every matching board'
complete -c orb -l expect -x -d 'Wait until N boards match'
complete -c orb -s j -l jobs -x -d 'Run at most N tasks at once'
complete -c orb -l timeout -x -d 'Give up a wait after SECONDS without progress'
complete -c orb -l json -d 'Write JSON Lines on standard output'
complete -c orb -l progress -x -a 'auto bars plain none' -d 'How to show progress'
complete -c orb -s q -l quiet -d 'Print only errors'
complete -c orb -s v -l verbose -d "Add the board library's debug lines"
complete -c orb -s h -l help -d 'Print the help and exit'
complete -c orb -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and exit'

complete -c orb -n "__fish_seen_subcommand_from list" -s w -l watch -d 'Keep listing board changes'

for command in upload monitor
    complete -c orb -n "__fish_seen_subcommand_from $command" -l timestamps -d 'Put the time before each line'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l log -r -F -d 'Also write the serial output to FILE'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l raw -d 'Pass the bytes through unchanged'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l until -x -d 'Stop at the first line that matches REGEX'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l duration -x -d 'Stop after SECONDS'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l eol -x -a 'none lf cr crlf' -d 'What ends each line sent'
    complete -c orb -n "__fish_seen_subcommand_from $command" -l rate -x -d 'Line rate of generic USB serial devices'
end

complete -c orb -n "__fish_seen_subcommand_from upload" -l noreset -d 'Leave the board in its bootloader'
complete -c orb -n "__fish_seen_subcommand_from upload" -l nocheck -d 'Do not check that the firmware fits the board'
complete -c orb -n "__fish_seen_subcommand_from upload" -l wait -d 'Wait for the bootloader instead of rebooting'
complete -c orb -n "__fish_seen_subcommand_from upload" -l monitor -d 'Follow the serial output of the new program'
complete -c orb -n "__fish_seen_subcommand_from upload" -l check -x -d 'The new program must print a line matching REGEX'
complete -c orb -n "__fish_seen_subcommand_from upload" -l watch -d 'Flash every board as it is plugged in'
complete -c orb -n "__fish_seen_subcommand_from upload" -l skip-done -d 'Flash each serial number once'
complete -c orb -n "__fish_seen_subcommand_from upload" -l retries -x -d 'Try a board again N times after a failed transfer'
complete -c orb -n "__fish_seen_subcommand_from upload" -k -a '(__fish_complete_suffix .hex .elf .HEX .ELF)'
