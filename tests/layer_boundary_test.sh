#!/bin/sh
# Compiles each console source for its dependencies only (-MM) and fails if any of them pulls in
# a header of the device library folder, directly or through the link's headers. The composition
# root lives outside drive_console/ and may include every layer.
# Arguments: the C++ compiler, the source root.
set -eu
compiler=$1 root=$2
checked=0
for source in "$root"/drive_console/*.cpp; do
  deps=$("$compiler" -std=c++17 -MM -I"$root" "$source")
  case "$deps" in
    *nxt_link/*) ;;
    *) case "$(basename "$source")" in
         drive_console.cpp|failure_messages.cpp)
           echo "$source: expected to depend on the link, but -MM shows no nxt_link header"; exit 1 ;;
       esac ;;
  esac
  if printf '%s\n' "$deps" | tr ' ' '\n' | grep -q '/device_library/'; then
    echo "$source pulls in the device library:"
    printf '%s\n' "$deps" | tr ' ' '\n' | grep '/device_library/'
    exit 1
  fi
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || { echo "no console sources under $root/drive_console"; exit 1; }
echo "checked $checked console sources: none includes the device library"
