#!/usr/bin/env bash
# Compiles quillmast.rc as a Windows build would, with mingw-w64's windres, reads the compiled
# resources back and checks the version block word for word and the icon's six images.
# Usage: windres_test.sh WINDOW_SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
windres=x86_64-w64-mingw32-windres

# windres preprocesses with the mingw-w64 C compiler by default; the script needs no more than
# the host's preprocessor.
"$windres" --preprocessor=cpp -I "$source_dir" -i "$source_dir/quillmast.rc" -O coff \
    -o "$work/quillmast.res.o"
"$windres" -J coff -i "$work/quillmast.res.o" -O rc -o "$work/dump.rc"

sed -n '/^1 VERSIONINFO/,/^END/p' "$work/dump.rc" >"$work/version.rc"
cat >"$work/expected.rc" <<'RC'
1 VERSIONINFO
 FILEVERSION 1, 0, 0, 0
 PRODUCTVERSION 1, 0, 0, 0
 FILEFLAGSMASK 0x3f
 FILEOS 0x40004
 FILETYPE 0x1
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "ProductName", "Quillmast"
      VALUE "FileVersion", "1.00"
      VALUE "ProductVersion", "1.00"
      VALUE "InternalName", "Quillmast"
      VALUE "OriginalFilename", "Quillmast.exe"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
RC
diff -u "$work/expected.rc" "$work/version.rc"

# The strings are stored as UTF-16LE, NUL-terminated, each padded to a 4-byte boundary.
for text in ProductName Quillmast FileVersion 1.00 ProductVersion InternalName \
    OriginalFilename Quillmast.exe 040904B0; do
    utf16=$(printf '%s' "$text" | iconv -f ASCII -t UTF-16LE | od -An -v -tx1 | tr -d ' \n')
    od -An -v -tx1 "$work/quillmast.res.o" | tr -d ' \n' | grep -q "$utf16" ||
        { echo "missing in the compiled resources: $text" >&2; exit 1; }
done

icons=$(grep -c 'RT_ICON \*/' "$work/dump.rc")
groups=$(grep -c 'RT_GROUP_ICON \*/' "$work/dump.rc")
[ "$icons" -eq 6 ] && [ "$groups" -eq 1 ] ||
    { echo "expected one icon group of 6 images, found $groups groups, $icons images" >&2; exit 1; }
echo "windres: version block and icon as designed"
