#!/bin/sh
# Stand-in for the system mail program in tests. Records its arguments
# (each ended by a NUL byte) and its standard input under $FAKE_MAILX_DIR as
# <pid>.args and <pid>.body (the .args file appears last), then exits with
# $FAKE_MAILX_EXIT (0 by default). With FAKE_MAILX_NOREAD set it exits at once
# without reading its input.
dir=${FAKE_MAILX_DIR:?}
if [ -n "$FAKE_MAILX_NOREAD" ]; then
    exit "${FAKE_MAILX_EXIT:-0}"
fi
printf '%s\0' "$@" > "$dir/$$.args.tmp"
cat > "$dir/$$.body.tmp"
mv "$dir/$$.body.tmp" "$dir/$$.body"
mv "$dir/$$.args.tmp" "$dir/$$.args"
exit "${FAKE_MAILX_EXIT:-0}"
