# bash completion for flashloader: its options, YES/NO values, and port names
# from /dev/serial/by-id and the USB serial devices for -c and --port.

# The serial ports a plant's PC may have: stable adapter names first.
_flashloader_ports()
{
    local p
    for p in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM*; do
        [[ -e $p ]] && printf '%s\n' "$p"
    done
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
            -c | -a | --port | --report | --capture) option=$prev ;;
        esac
    fi

    case $option in
        -c | --port)
            _flashloader_values "$(_flashloader_ports)" "$value" "$prefix"
            return 0
            ;;
        -f | -b | -v)
            _flashloader_values $'YES\nNO' "$value" "$prefix"
            return 0
            ;;
        -a)
            COMPREPLY=()
            return 0
            ;;
        --report | --capture)
            local IFS=$'\n' file
            COMPREPLY=()
            for file in $(compgen -f -- "$value"); do
                COMPREPLY+=("$prefix$file")
            done
            return 0
            ;;
    esac

    local options='-c -a -fYES -fNO -bYES -bNO -vYES -vNO -h --help --version
--list --json --upgrade-all --port= --report= --capture='
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    # An option that takes its value after '=' is completed without a space.
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _flashloader flashloader
