# bash completion for korvex-cli

_korvex_cli()
{
    local cur prev words cword split
    _init_completion -s || return

    local audio='wav|bwf|aif|aiff|flac|ogg'
    local command='' i

    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            analyze | generate | monitor | loopback)
                command=${words[i]}
                break
                ;;
        esac
    done

    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W 'analyze generate monitor loopback --help --version' -- "$cur"))
        return
    fi

    for ((i++; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            if [[ $command == analyze ]]; then
                _filedir "$audio"
            else
                _filedir wav
            fi
            return
        fi
    done

    case $command:$prev in
        analyze:--detector)
            COMPREPLY=($(compgen -W 'model step' -- "$cur"))
            return
            ;;
        analyze:--frequency)
            COMPREPLY=($(compgen -W 'auto 200 440 997 1000' -- "$cur"))
            return
            ;;
        analyze:--sensitivity)
            COMPREPLY=($(compgen -W '100/101 1.0 5/6' -- "$cur"))
            return
            ;;
        analyze:--log)
            COMPREPLY=($(compgen -W '-' -- "$cur"))
            _filedir
            return
            ;;
        analyze:--junit)
            _filedir xml
            return
            ;;
        analyze:--report)
            _filedir -d
            return
            ;;
        analyze:--jobs | analyze:-j)
            COMPREPLY=($(compgen -W "1 2 4 8 $(nproc 2>/dev/null)" -- "$cur"))
            return
            ;;
        generate:--rate)
            COMPREPLY=($(compgen -W '44100 48000 88200 96000' -- "$cur"))
            return
            ;;
        generate:--bits)
            COMPREPLY=($(compgen -W '8 16 24 32' -- "$cur"))
            return
            ;;
        generate:--frequency)
            COMPREPLY=($(compgen -W '200 440 997 1000' -- "$cur"))
            return
            ;;
        generate:--minutes | generate:--seconds | generate:--gain-db)
            return
            ;;
        monitor:--format)
            COMPREPLY=($(compgen -W 's16 s24 s32 f32' -- "$cur"))
            return
            ;;
        monitor:--rate | loopback:--rate)
            COMPREPLY=($(compgen -W '44100 48000 88200 96000 192000' -- "$cur"))
            return
            ;;
        monitor:--device | loopback:--input | loopback:--output)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(korvex-cli monitor --list-devices 2>/dev/null | sed -n 's/^  //p')" -- "$cur"))
            COMPREPLY=("${COMPREPLY[@]// /\\ }")
            return
            ;;
        monitor:--metrics | loopback:--metrics)
            COMPREPLY=($(compgen -W '9464 127.0.0.1:9464 0.0.0.0:9464' -- "$cur"))
            __ltrim_colon_completions "$cur"
            return
            ;;
        monitor:--channels | monitor:--duration | monitor:--frequency | monitor:--threads | monitor:--name | loopback:--*)
            return
            ;;
    esac

    $split && return

    if [[ $cur == -* ]]; then
        local options
        if [[ $command == analyze ]]; then
            options='--detector --frequency --sensitivity --log --json --junit --quiet -q --jobs -j --tone-channels --report --excerpts --open --help -- -'
        elif [[ $command == monitor ]]; then
            options='--json --duration --frequency --raw --rate --channels --format --device --list-devices --threads --metrics --name --help'
        elif [[ $command == loopback ]]; then
            options='--output --input --frequency --gain-db --rate --channels --json --duration --threads --metrics --name --help'
        else
            options='--rate --frequency --minutes --seconds --gain-db --bits --help --'
        fi
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    if [[ $command == analyze ]]; then
        _filedir "$audio"
    elif [[ $command == monitor ]]; then
        COMPREPLY=($(compgen -W '-' -- "$cur"))
    elif [[ $command == loopback ]]; then
        return
    else
        _filedir wav
    fi
} &&
    complete -F _korvex_cli korvex-cli

# ex: filetype=sh
