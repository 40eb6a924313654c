# bash completion for peekfs: commands, options and remote paths.
# Written by 'peekfs completion bash' from the command table; do not edit.

# The word as the shell will pass it: quotes and backslashes taken away
# (nothing is evaluated).
_peekfs_dequote() {
  local s=$1 out="" c q="" j
  for ((j = 0; j < ${#s}; j++)); do
    c=${s:j:1}
    if [[ -n $q ]]; then
      if [[ $c == "$q" ]]; then q=""
      elif [[ $q == '"' && $c == '\' ]]; then ((j++)); out+=${s:j:1}
      else out+=$c; fi
    elif [[ $c == "'" || $c == '"' ]]; then q=$c
    elif [[ $c == '\' ]]; then ((j++)); out+=${s:j:1}
    else out+=$c; fi
  done
  REPLY=$out
}

# Remote paths, asked of the helper one directory at a time with the options
# that reach it: directories end in '/', names are quoted for the shell, and
# names starting with '.' come only once a '.' is typed, as for local files.
_peekfs_remote_paths() {
  _peekfs_dequote "$1"; shift
  local cur=$REPLY
  if [[ $cur != /* ]]; then COMPREPLY=(/); compopt -o nospace 2>/dev/null; return; fi
  local dir=${cur%/*}/ base=${cur##*/} entry kind name quoted
  COMPREPLY=()
  while IFS= read -r -d '' entry; do
    kind=${entry:0:1} name=${entry:1}
    [[ $name == "$base"* ]] || continue
    [[ $name == .* && $base != .* ]] && continue
    printf -v quoted '%q' "$dir$name"
    if [[ $kind == d ]]; then COMPREPLY+=("$quoted/"); else COMPREPLY+=("$quoted "); fi
  done < <(command peekfs "$@" --timeout 3 find "$dir" -mindepth 1 -maxdepth 1 -printf '%y%f\0' 2>/dev/null)
  compopt -o nospace 2>/dev/null
}

_peekfs_local_paths() {
  if declare -F _filedir >/dev/null; then
    _filedir "$@"
  else
    compopt -o filenames 2>/dev/null
    if [[ $1 == -d ]]; then COMPREPLY=($(compgen -d -- "$cur")); else COMPREPLY=($(compgen -f -- "$cur")); fi
  fi
}

_peekfs() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion -n =: || return
  else
    cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}") cword=$COMP_CWORD
  fi
  local commands="ping stat ls cat head tail get tree find du mount batch completion help"
  local globals="--via --docker --upload --sidecar --sidecar-image --kubectl --namespace --kube-container --ssh --ssh-option --helper-path --node --env --container --timeout --help --version"
  local i at=0 route=()
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --via|--docker|--sidecar-image|--kubectl|--namespace|--kube-container|--ssh|--ssh-option|--helper-path|--node|--env|--container|--timeout)
        route+=("${words[i]}" "${words[i+1]}"); ((i++)) ;;
      --upload|--sidecar|--help|--version) ;;  # never start more than a helper
      --*=*) route+=("${words[i]}") ;;
      -*) ;;
      *) at=$i; break ;;
    esac
  done
  if ((at == 0)); then
    case $prev in
      --via) COMPREPLY=($(compgen -c -- "$cur")); return ;;
      --via|--docker|--sidecar-image|--kubectl|--namespace|--kube-container|--ssh|--ssh-option|--helper-path|--node|--env|--container|--timeout) return ;;
    esac
    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$globals" -- "$cur"))
    else COMPREPLY=($(compgen -W "$commands" -- "$cur")); fi
    return
  fi
  local command=${words[at]} opts="" valued="" kind=none
  case $command in
    ping) opts="--help" valued=" " kind=none ;;
    stat) opts="--json --help" valued=" " kind=remote ;;
    ls) opts="-l --long -a --all -A --almost-all -d --directory -R --recursive -h --human-readable -t --time -S --size -r --reverse -1 --one -0 --null --color --json --help" valued=" " kind=remote ;;
    cat) opts="--offset --length --help" valued=" --offset --length " kind=remote ;;
    head) opts="-n --lines -c --bytes -q --quiet -v --verbose --help" valued=" -n --lines -c --bytes " kind=remote ;;
    tail) opts="-n --lines -c --bytes -f --follow -s --sleep-interval -q --quiet -v --verbose --help" valued=" -n --lines -c --bytes -s --sleep-interval " kind=remote ;;
    get) opts="-r --recursive -p --preserve -n --no-clobber -L --dereference -q --quiet --help" valued=" " kind=remote-local ;;
    tree) opts="-a --all -L --level -d --dirs-only -s --size -h --human-readable --json --help" valued=" -L --level " kind=remote ;;
    find) opts="-name -iname -path -ipath -wholename -iwholename -regex -iregex -type -size -empty -mtime -mmin -newer -newermt -newer-than -perm -true -false -user -group -uid -gid -links -inum -lname -ilname -maxdepth -mindepth -depth -xdev -mount -regextype -prune -quit -print -print0 -printf -ls -json --help" valued=" -name -iname -path -ipath -wholename -iwholename -regex -iregex -type -size -mtime -mmin -newer -newermt -newer-than -perm -user -group -uid -gid -links -inum -lname -ilname -maxdepth -mindepth -regextype -printf " kind=remote ;;
    du) opts="-s --summarize -h --human-readable -d --max-depth -b --bytes -k --kibibytes -a --all -c --total -x --one-file-system --apparent-size --json --help" valued=" -d --max-depth " kind=remote ;;
    mount) opts="-f --foreground -o --options --help" valued=" -o --options " kind=remote-localdir ;;
    batch) opts="-k --keep-going --help" valued=" " kind=local ;;
    completion) opts="--help" valued=" " kind=shell ;;
    help) opts="--help" valued=" " kind=command ;;
  esac
  local operand=0
  for ((i = at + 1; i < cword; i++)); do
    if [[ $valued == *" ${words[i]} "* ]]; then ((i++)); continue; fi
    [[ ${words[i]} != -* || ${words[i]} == - ]] && ((operand++))
  done
  if [[ $valued == *" $prev "* ]]; then
    [[ $prev == -newer ]] && _peekfs_remote_paths "$cur" "${route[@]}"
    return
  fi
  if [[ $cur == --color=* ]]; then
    COMPREPLY=($(compgen -P --color= -W "always auto never" -- "${cur#--color=}"))
    return
  fi
  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$opts" -- "$cur")); return; fi
  case $kind in
    remote) _peekfs_remote_paths "$cur" "${route[@]}" ;;
    remote-local)
      if ((operand == 0)); then _peekfs_remote_paths "$cur" "${route[@]}"
      else _peekfs_local_paths; fi ;;
    remote-localdir)
      if ((operand == 0)); then _peekfs_remote_paths "$cur" "${route[@]}"
      else _peekfs_local_paths -d; fi ;;
    local) _peekfs_local_paths ;;
    command) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    shell) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
  esac
}
complete -F _peekfs peekfs
