# bash completion for owl. The candidates come from `owl __complete WORD...`, which knows the
# commands and their options from the program's own definition and the perch ids from the owlery.
# After `listen --exec` it says which of bash's own completions applies: commands, then files.

_owl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a lines
    # The word as typed may hold the escapes of a candidate offered before ("bad\ id\!").
    mapfile -t lines < <(owl __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "${cur//\\/}" 2>/dev/null)
    COMPREPLY=()
    case ${lines[0]-} in
        __owl_commands__)
            mapfile -t COMPREPLY < <(compgen -c -- "$cur" | sort -u)
            return
            ;;
        __owl_files__)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "${cur//\\/}")
            return
            ;;
    esac
    local line
    for line in "${lines[@]}"; do
        # Without its description, and escaped as the shell reads it back: an id may hold a space or "!".
        COMPREPLY+=("$(printf '%q' "${line%%$'\t'*}")")
    done
}

complete -F _owl owl
