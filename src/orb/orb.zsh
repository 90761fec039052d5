#compdef orb
# SPDX-License-Identifier: MIT
# zsh completion of orb: commands, their options, firmware files for upload and the ids of
# the boards present for -B/--board.

_orb_boards() {
  local -a ids
  ids=(${(f)"$(orb list --json 2>/dev/null | sed -n 's/.*"type":"board".*"id":"\([^"]*\)".*/\1/p')"})
  _describe -t boards 'board' ids
}

_orb() {
  local curcontext=$curcontext state line ret=1
  local -a shared serial
  shared=(
    '*'{-B+,--board=}'[select a board by serial number, id, location, tag or device path]:board:_orb_boards'
    '--all[select every matching board]'
    '--expect=[wait until N boards match]:count'
    '(-j --jobs)'{-j+,--jobs=}'[run at most N tasks at once]:count'
    '--timeout=[give up a wait after SECONDS without progress]:seconds'
    '--json[write JSON Lines on standard output]'
    '--progress=[how to show progress]:mode:(auto bars plain none)'
    '(-q --quiet -v --verbose)'{-q,--quiet}'[print only errors]'
    '(-q --quiet -v --verbose)'{-v,--verbose}"[add the board library's debug lines]"
    '(-h --help)'{-h,--help}'[print the help and exit]'
  )
  serial=(
    '--timestamps[put the time before each line]'
    '--log=[also write the serial output to FILE]:log file:_files'
    '--raw[pass the bytes through unchanged]'
    '--until=[stop at the first line that matches REGEX]:regex'
    '--duration=[stop after SECONDS]:seconds'
    '--eol=[what ends each line sent from standard input]:line ending:(none lf cr crlf)'
    '--rate=[line rate of generic USB serial devices]:baud'
  )
  _arguments -C $shared '--version[print the version and exit]' \
    '1:command:->command' '*::argument:->argument' && ret=0
  case $state in
  command)
    local -a commands
    commands=(
      'list:list the boards present'
      'upload:upload firmware to the selected boards'
      'reset:reset the selected boards into their program'
      'reboot:reboot the selected boards into their bootloader'
      'monitor:show the serial output of the selected boards'
      'doctor:check access to the boards and tell how to fix it'
      'help:show the help of a command'
    )
    _describe -t commands 'orb command' commands && ret=0
    ;;
  argument)
    curcontext=${curcontext%:*:*}:orb-$words[1]:
    case $words[1] in
    list)
      _arguments $shared '(-w --watch)'{-w,--watch}'[keep listing board changes]' && ret=0
      ;;
    upload)
      _arguments $shared $serial \
        '--noreset[leave the board in its bootloader after the upload]' \
        '--nocheck[upload without checking that the firmware fits the board]' \
        '--wait[wait for the bootloader instead of rebooting the board]' \
        '--monitor[follow the serial output of the new program]' \
        '--check=[the new program must print a line matching REGEX]:regex' \
        '--watch[flash every board as it is plugged in]' \
        '--skip-done[flash each serial number once]' \
        '--retries=[try a board again N times after a failed transfer]:count' \
        '*:firmware:_files -g "*.(hex|elf|HEX|ELF)(-.)"' && ret=0
      ;;
    monitor)
      _arguments $shared $serial && ret=0
      ;;
    help)
      _arguments '1:command:(list upload reset reboot monitor doctor help)' && ret=0
      ;;
    *)
      _arguments $shared && ret=0
      ;;
    esac
    ;;
  esac
  return ret
}

_orb "$@"
