# bash completion for flashloader: every option, YES/NO after -f, -b and -v,
# the ports (those of $FLASHLOADER_PORTS, the machine's serial devices) and
# any path after -c and --port, and paths after --report and --capture.

# The machine's serial devices, stable adapter names first.
_flashloader_machine_ports()
{
    local p
    for p in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM*; do
        [[ -e $p ]] && printf '%s\n' "$p"
    done
}

# The ports to offer: the list the program itself offers when
# $FLASHLOADER_PORTS is set, then the machine's.
_flashloader_ports()
{
    local p IFS=:
    for p in ${FLASHLOADER_PORTS-}; do
        [[ -n $p ]] && printf '%s\n' "$p"
    done
    _flashloader_machine_ports
}

# Sets COMPREPLY to the words of $1 (one a line) that start with $2, each with
# $3 in front (an option written right before its value: -c/dev/ttyUSB0).
_flashloader_values()
{
    local IFS=$'\n' word
    COMPREPLY=()
    for word in $1; do
        [[ $word == "$2"* ]] && COMPREPLY+=("$3$word")
    done
}

# Adds the paths that start with $1 to COMPREPLY, each with $2 in front and
# a folder with a '/' behind it, leaving out what is there already. A
# simulator's link or a file in a folder of its own is reached this way.
_flashloader_paths()
{
    local IFS=$'\n' path have seen
    for path in $(compgen -f -- "$1"); do
        [[ -d $path ]] && path+=/
        seen=
        for have in "${COMPREPLY[@]}"; do
            [[ $have == "$2$path" ]] && seen=1
        done
        [[ -z $seen ]] && COMPREPLY+=("$2$path")
    done
    # A folder is gone into, not ended with a space.
    [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
    return 0
}

_flashloader()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= prev2=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    ((COMP_CWORD > 1)) && prev2=${COMP_WORDS[COMP_CWORD - 2]}
    local option= value=$cur prefix=

    # "--port=VALUE": bash splits at '=' when it is in COMP_WORDBREAKS, into
    # "--port" "=" "VALUE" (or "--port" "=" while nothing follows it).
    if [[ $cur == = && $prev == --* ]]; then
        option=$prev value=
    elif [[ $prev == = && $prev2 == --* ]]; then
        option=$prev2
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=} prefix=$option=
    elif [[ $cur == -[cafbv]?* ]]; then
        option=${cur:0:2} value=${cur:2} prefix=$option
    else
        case $prev in
            -c | -a | -f | -b | -v | --port | --report | --capture | --forget) option=$prev ;;
        esac
    fi

    case $option in
        -c | --port)
            _flashloader_values "$(_flashloader_ports)" "$value" "$prefix"
            # Any path too (a simulator's link), but not every terminal of
            # /dev: the serial ones there are the ports above.
            [[ $value == /dev/* && $value != /dev/serial/* ]] || _flashloader_paths "$value" "$prefix"
            return 0
            ;;
        -f | -b | -v)
            # YES and NO in any letter case, as the program takes them.
            _flashloader_values $'YES\nNO' "${value^^}" "$prefix"
            return 0
            ;;
        -a | --forget)
            # A bus address, a serial number: nothing to offer.
            COMPREPLY=()
            return 0
            ;;
        --report | --capture)
            COMPREPLY=()
            _flashloader_paths "$value" "$prefix"
            return 0
            ;;
    esac

    local options='-c -a -fYES -fNO -bYES -bNO -vYES -vNO -h --help --version
--list --json --upgrade-all --one-at-a-time --forget= --port= --report= --capture='
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    # An option that takes its value after '=' is completed without a space.
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _flashloader flashloader
