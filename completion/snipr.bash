# SPDX-License-Identifier: MIT
# bash completion for snipr.
# The target file comes first, then one of the six command words; file names
# are offered again where a command takes a second file (get's last parameter,
# sef's second). Positions and sizes are numbers, so nothing is offered there.
# Works with the bash-completion package (its _init_completion and _filedir)
# and without it, on bash's own completion builtins.

_snipr_files()
{
    if declare -F _filedir >/dev/null 2>&1; then
        _filedir
    else
        # Quote special characters and mark directories, as for any file name.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_snipr()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion || return
    else
        COMPREPLY=()
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    case $cword in
    1)
        _snipr_files
        return
        ;;
    2)
        mapfile -t COMPREPLY < <(compgen -W "grow ins rem get chc sef" -- "$cur")
        return
        ;;
    esac

    # snipr FILE get POS SIZE FILE2 / snipr FILE sef POS FILE2
    case ${words[2]} in
    get) [[ $cword -eq 5 ]] && _snipr_files ;;
    sef) [[ $cword -eq 4 ]] && _snipr_files ;;
    esac
    return 0
}
complete -F _snipr snipr
