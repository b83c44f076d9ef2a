#!/bin/sh
# README.md's links hold: every link to a section (#anchor) names a heading
# that is there, by the anchor a Markdown viewer makes of it (lower case,
# punctuation but - and _ dropped, spaces as -), and every file it links to
# or shows as a picture is in the tree. Run as: docs_links_test.sh ROOT
root=$1
status=0
anchors=$(grep '^#' "$root/README.md" | sed 's/^#* *//' | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g')
for link in $(grep -o '](#[^)]*)' "$root/README.md" | sed 's/^](#//; s/)$//'); do
  printf '%s\n' "$anchors" | grep -qx -- "$link" || { echo "README.md links to #$link, a section it does not have"; status=1; }
done
for file in $(grep -o '](\([^)#:]*\))' "$root/README.md" | sed 's/^](//; s/)$//'); do
  [ -e "$root/$file" ] || { echo "README.md links to $file, which is not there"; status=1; }
done
exit $status
