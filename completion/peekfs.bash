# bash completion for peekfs: commands, options, and remote paths (asked of
# the helper through the same --via and route options, one directory level
# at a time).

_peekfs_remote_paths() {
  local cur=$1; shift
  local dir=${cur%/*}/
  [[ $cur == /* ]] || { COMPREPLY=(/); return; }
  local names=() name
  mapfile -d '' names < <(peekfs "$@" --timeout 3 ls --null "$dir" 2>/dev/null)
  COMPREPLY=()
  for name in "${names[@]}"; do
    [[ $dir$name == "$cur"* ]] && COMPREPLY+=("$dir$name")
  done
  compopt -o nospace 2>/dev/null
}

_peekfs() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="ping stat ls cat get tree find du mount help"
  local options="--via --docker --upload --sidecar --sidecar-image --kubectl --namespace --kube-container --ssh --ssh-option --helper-path --node --env --container --timeout --help --version"

  case $prev in
    --via)
      COMPREPLY=($(compgen -c -- "$cur"))
      return ;;
    --node|--env|--container|--timeout|--docker|--kubectl|--namespace|--kube-container|--ssh|--helper-path|--sidecar-image|--ssh-option)
      return ;;
  esac

  # The options before the command, passed on when asking for remote paths,
  # and the command with the position of the word within its operands.
  local i command="" operand=0 route=()
  for ((i = 1; i < cword; i++)); do
    if [[ -z $command ]]; then
      case ${words[i]} in
        --via|--node|--env|--container|--timeout|--docker|--kubectl|--namespace|--kube-container|--ssh|--helper-path|--sidecar-image|--ssh-option)
          route+=("${words[i]}" "${words[i+1]}"); ((i++)) ;;
        --sidecar) route+=("${words[i]}") ;;
        --upload) ;;  # never copy the helper just to complete a name
        -*) ;;
        *) command=${words[i]} ;;
      esac
    elif [[ ${words[i]} != -* ]]; then
      ((operand++))
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  case $command in
    ls)
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "-l -a -A -d -R -h -t -S -r -1 -0 --null --json" -- "$cur")); return; }
      _peekfs_remote_paths "$cur" "${route[@]}" ;;
    find)
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "-name -iname -type -size -mtime -newer-than -maxdepth -print0 -json" -- "$cur")); return; }
      _peekfs_remote_paths "$cur" "${route[@]}" ;;
    du)
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "-s -h -d -b --apparent-size --json" -- "$cur")); return; }
      _peekfs_remote_paths "$cur" "${route[@]}" ;;
    stat|cat|tree)
      _peekfs_remote_paths "$cur" "${route[@]}" ;;
    help)
      COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    mount)
      [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "-f --foreground -o --options" -- "$cur")); return; }
      if ((operand == 0)); then
        _peekfs_remote_paths "$cur" "${route[@]}"
      else
        COMPREPLY=($(compgen -d -- "$cur"))
      fi ;;
    get)
      if ((operand == 0)); then
        _peekfs_remote_paths "$cur" "${route[@]}"
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
  esac
}
complete -F _peekfs peekfs
