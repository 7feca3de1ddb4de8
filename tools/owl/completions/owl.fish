# fish completion for owl. The candidates come from `owl __complete WORD...`, which knows the
# commands and their options from the program's own definition and the perch ids from the owlery;
# each comes as "candidate<TAB>description", as fish shows them.

function __owl_complete
    set -l typed (commandline -opc)
    set -l current (commandline -ct)
    owl __complete $typed[2..-1] "$current" 2>/dev/null
end

complete -c owl -f -a '(__owl_complete)'
