# bash completion for vesk. The candidates come from vesk itself (vesk
# __complete), so they follow the commands and options of the vesk that runs.
_vesk() {
    local before=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    mapfile -t COMPREPLY < <("${COMP_WORDS[0]}" __complete "${#before[@]}" "${before[@]}" \
        "${COMP_WORDS[COMP_CWORD]}" 2>/dev/null)
}
complete -F _vesk vesk
