# fish completion for owl. The candidates come from `owl __complete WORD...`, which knows the
# commands and their options from the program's own definition and the perch ids from the owlery;
# each comes as "candidate<TAB>description", as fish shows them. After `listen --exec` it says which
# of fish's own completions applies: commands, then files.

function __owl_complete
    set -l typed (commandline -opc)
    set -l current (commandline -ct)
    set -l lines (owl __complete $typed[2..-1] "$current" 2>/dev/null)
    switch "$lines[1]"
        case __owl_commands__
            __fish_complete_command "$current"
        case __owl_files__
            __fish_complete_path "$current"
        case '*'
            printf '%s\n' $lines
    end
end

complete -c owl -f -a '(__owl_complete)'
