# fish completion for vesk. The candidates come from vesk itself (vesk
# __complete), so they follow the commands and options of the vesk that runs.
function __vesk_complete
    set -l words (commandline -opc)
    set -l before $words[2..-1]
    $words[1] __complete (count $before) $before (commandline -ct) 2>/dev/null
end
complete -c vesk -f -a '(__vesk_complete)'
