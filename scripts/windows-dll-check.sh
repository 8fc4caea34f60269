#!/usr/bin/env bash
# The Windows programs import Windows system DLLs only: each DLL that objdump -p lists
# must be one of the system's (no zlib1.dll, libstdc++-6.dll, libgnutls-30.dll, ...).
#   scripts/windows-dll-check.sh [DIR]   DIR: the programs' folder (default build-windows/,
#                                        or $AGENT_WINDOWS_BIN); exit 77 when they are not built
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${AGENT_WINDOWS_BIN:-$root/build-windows}}
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
system_dlls="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
ncrypt.dll ole32.dll oleaut32.dll secur32.dll shell32.dll user32.dll version.dll winmm.dll
ws2_32.dll wldap32.dll normaliz.dll"
status=0
for p in nordwick-agent.exe nordwick-ctl.exe; do
  if [ ! -f "$dir/$p" ]; then
    echo "skipped: $dir/$p is not built (bash scripts/windows-build.sh)"
    exit 77
  fi
  dlls=$("$objdump" -p "$dir/$p" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$p imports: $(echo $dlls)"
  for d in $dlls; do
    case " $(echo $system_dlls) " in
      *" $d "*) ;;
      *) echo "$p imports $d, which is not a Windows system DLL"; status=1 ;;
    esac
  done
done
exit $status
