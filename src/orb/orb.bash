# SPDX-License-Identifier: MIT
# bash completion of orb: commands, their options, firmware files for upload and the ids
# of the boards present for -B/--board.

_orb_boards()
{
    orb list --json 2>/dev/null | sed -n 's/.*"type":"board".*"id":"\([^"]*\)".*/\1/p'
}

_orb()
{
    local cur prev words cword
    _init_completion || return

    local commands="list upload reset reboot monitor doctor help"
    local serial="--timestamps --log --raw --until --duration --eol --rate"
    local global="-B --board --all --expect -j --jobs --timeout --json -q --quiet -v --verbose
        --progress -h --help --version"

    case $prev in
    -B | --board)
        COMPREPLY=($(compgen -W "$(_orb_boards)" -- "$cur"))
        return
        ;;
    --expect | -j | --jobs | --timeout | --check | --until | --duration | --retries)
        return
        ;;
    --eol)
        COMPREPLY=($(compgen -W "none lf cr crlf" -- "$cur"))
        return
        ;;
    --rate)
        COMPREPLY=($(compgen -W "9600 19200 38400 57600 115200 230400" -- "$cur"))
        return
        ;;
    --log)
        _filedir
        return
        ;;
    --progress)
        COMPREPLY=($(compgen -W "auto bars plain none" -- "$cur"))
        return
        ;;
    esac

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -B | --board | --expect | -j | --jobs | --timeout | --progress) ((i++)) ;;
        -*) ;;
        *)
            command=${words[i]}
            break
            ;;
        esac
    done

    case $command in
    "")
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        ;;
    help)
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        ;;
    list)
        COMPREPLY=($(compgen -W "$global -w --watch" -- "$cur"))
        ;;
    monitor)
        COMPREPLY=($(compgen -W "$global $serial" -- "$cur"))
        ;;
    upload)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global --noreset --nocheck --wait --monitor $serial
                --check --watch --skip-done --retries" -- "$cur"))
        else
            _filedir '@(hex|elf|HEX|ELF)'
        fi
        ;;
    *)
        COMPREPLY=($(compgen -W "$global" -- "$cur"))
        ;;
    esac
}
complete -F _orb orb
