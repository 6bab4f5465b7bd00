#!/usr/bin/env bash
# Sources the bash completion of quillmast-send in a bare bash and asks it for completions as
# bash would, and checks that it offers every option that `quillmast-send --help` names.
# Usage: completion_test.sh COMPLETION_FILE QUILLMAST_SEND
set -euo pipefail
completion=$1
sender=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*" >&2
    exit 1
}
mkdir "$work/files"
touch "$work/files/mail.txt" "$work/files/my notes.txt" "$work/files/key.pem"

# What the completion offers for the words of a command line, the last one being completed:
# one offer a line, sorted.
offers() {
    bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _quillmast_send
        printf "%s\n" "${COMPREPLY[@]}"' completion "$completion" quillmast-send "$@" |
        sed '/^$/d' | sort
}
expect() {
    local expected=$1
    shift
    local got
    got=$(offers "$@")
    [ "$got" = "$(printf '%s' "$expected" | sort)" ] ||
        fail "for quillmast-send $*: offered [$(echo $got)], not [$(echo $expected)]"
}

expect $'--tls\n--tls-optional\n--tls-on-connect\n--tls-no-verify\n--tls-ca-path\n--tls-cert\n--tls-key' --tls
expect $'--quiet' --from a@example.org --q
expect $'-V' --tls -V
expect $'SCRAM-SHA-256' --auth S
expect $'XOAUTH2' --auth = X
expect $'CRAM-MD5' --server submission://me@example.org --auth C
expect "$work/files/mail.txt" --body-file "$work/files/ma"
expect "$work/files/my notes.txt" --body-file = "$work/files/my"
expect "$work/files/key.pem" --tls-cert x --tls-key "$work/files/k"
expect '' --from ''
# "@" is one of bash's word breaks: "--body @FILE" comes as three words, or four after "=".
expect "$work/files/mail.txt" --body @ "$work/files/ma"
expect "$work/files/my notes.txt" --body = @ "$work/files/my"
expect "@$work/files/mail.txt" --body "@$work/files/ma"
expect '' --body x
expect '' --subject = ''

# The completion is registered for the program's name.
bash --norc --noprofile -c 'source "$1" && complete -p quillmast-send' completion "$completion" |
    grep -q -- '-F _quillmast_send quillmast-send$' || fail "no completion registered"

# Every option the sender's help names is offered.
all=$(offers '')
missing=$("$sender" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u | grep -vxF -f <(echo "$all") || true)
[ -z "$missing" ] || fail "not completed: $(echo $missing)"
echo "completion: options, files and mechanisms offered"
