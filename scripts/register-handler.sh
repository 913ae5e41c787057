#!/usr/bin/env bash
# Makes PROGRAM the handler of corvandel: addresses (the browser's sign-in comes back that way): a
# desktop entry in $XDG_DATA_HOME/applications, made the default with xdg-mime.
#
#   scripts/register-handler.sh PROGRAM
#
# Every xdg-open must be able to run the entry's Exec line. GNOME's gio and KDE's tools parse it as
# the desktop entry rules say, but xdg-open's own generic mode (xdg-utils 1.1.3, used under openbox
# and most window managers) takes the first word up to a space as the command, keeps quotes as
# part of it and expands it unquoted. So the line names the program by a path of plain characters
# only: its own path when that is one, else a link to it from a folder whose path is.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 PROGRAM" >&2; exit 2; }
program=$1
[ -x "$program" ] && [ -f "$program" ] || { echo "$program is not a program" >&2; exit 2; }
case "$program" in /*) ;; *) program=$PWD/$program ;; esac

plain() { [[ $1 =~ ^[A-Za-z0-9/._+,=@-]+$ ]]; }

data=${XDG_DATA_HOME:-$HOME/.local/share}
command=$program
if ! plain "$command"; then
  command=""
  for folder in "$data/corvandel/bin" "${XDG_RUNTIME_DIR:-}/corvandel-bin"; do
    case "$folder" in /*) ;; *) continue ;; esac
    plain "$folder/corvandel" || continue
    mkdir -p "$folder" 2>/dev/null || continue
    ln -sfn "$program" "$folder/corvandel.tmp" && mv -Tf "$folder/corvandel.tmp" "$folder/corvandel" || continue
    command=$folder/corvandel
    break
  done
  if [ -z "$command" ]; then
    echo "Cannot register corvandel: addresses: neither $program nor a folder for a link to it has a path" >&2
    echo "without spaces or special characters, so the browser's sign-in could not reach the program." >&2
    exit 1
  fi
fi

applications=$data/applications
mkdir -p "$applications"
entry=$applications/corvandel.desktop
here=$(cd "$(dirname "$0")/.." && pwd)
{
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      Exec=*) printf 'Exec=%s %%u\n' "$command" ;;
      TryExec=*) ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$here/packaging/corvandel.desktop"
} >"$entry.tmp"
mv -f "$entry.tmp" "$entry"

if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$applications" 2>/dev/null || true
fi
if ! xdg-mime default corvandel.desktop x-scheme-handler/corvandel; then
  echo "could not register corvandel: addresses" >&2
  exit 1
fi
