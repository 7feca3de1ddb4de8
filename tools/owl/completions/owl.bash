# bash completion for owl. The candidates come from `owl __complete WORD...`, which knows the
# commands and their options from the program's own definition and the perch ids from the owlery.

_owl() {
    local -a lines
    mapfile -t lines < <(owl __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
    COMPREPLY=()
    local line
    for line in "${lines[@]}"; do
        COMPREPLY+=("${line%%$'\t'*}")  # the candidate without its description
    done
}

complete -F _owl owl
