# PowerShell completion for vesk; load it from your profile with
# ". <path>\vesk.ps1". The candidates come from vesk itself (vesk
# __complete), so they follow the commands and options of the vesk that runs.
Register-ArgumentCompleter -Native -CommandName 'vesk', 'vesk.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements)
    $before = @($elements | Select-Object -Skip 1 | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
        ForEach-Object { $_.Extent.Text })
    # An empty word is left out: vesk takes the count of the words before it.
    $current = @($wordToComplete | Where-Object { $_ -ne '' })
    & $elements[0].Extent.Text __complete $before.Count @before @current 2>$null | ForEach-Object {
        $text = if ($_ -match '[\s''"`$;]') { "'" + ($_ -replace "'", "''") + "'" } else { $_ }
        [System.Management.Automation.CompletionResult]::new($text, $_, 'ParameterValue', $_)
    }
}
