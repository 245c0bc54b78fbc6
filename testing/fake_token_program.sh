#!/bin/sh
# Stand-in for the authentication service's token program in tests: what it
# prints and how it ends is chosen by FAKE_TOKEN_MODE.
ticket='x-tarn-usertype: SYSTEM\r\nx-tarn-system: svc_test\r\nX-TarnSig-Sig: SECRETSIGNATURE\r\n'
case "$FAKE_TOKEN_MODE" in
  block)      printf "$ticket\r\n" ;;
  no_end)     printf "$ticket" ;;
  no_colon)   printf 'x-tarn-usertype: SYSTEM\r\ngarbage\r\n' ;;
  trailing)   printf "$ticket\r\nSECRETTRAILER" ;;
  no_crlf)    printf 'x-tarn-usertype: SYSTEM\r\nx-tarn-system: SECRETVALUE' ;;
  empty)      ;;
  exit3)      printf "$ticket\r\n"; exit 3 ;;
  args)       printf 'x-tarn-usertype: SYSTEM\r\nx-args: [%s][%s][%s]\r\n' "$1" "$2" "$#" ;;
  fd)         if [ -e "/proc/self/fd/$FAKE_TOKEN_FD" ]; then open=yes; else open=no; fi
              printf 'x-fd-open: %s\r\n' "$open" ;;
  signal)     kill -9 $$ ;;
  hang)       exec sleep 30 ;;
  linger)     exec >&-; exec sleep 30 ;;
  *)          echo "unknown FAKE_TOKEN_MODE" >&2; exit 2 ;;
esac
