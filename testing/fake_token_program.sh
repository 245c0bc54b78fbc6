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
  fd)         # Lists its pipes above standard error, writes "r" to the descriptor
              # FAKE_TOKEN_FD left open for it, then waits for a line on the
              # descriptor FAKE_TOKEN_GATE.
              pipes=''
              for f in /proc/$$/fd/*; do
                n=${f##*/}
                if [ "$n" -gt 2 ] && [ -p "$f" ]; then pipes="$pipes $n"; fi
              done
              printf r >"/proc/self/fd/$FAKE_TOKEN_FD" || exit 4
              read -r line <"/proc/self/fd/$FAKE_TOKEN_GATE" || exit 5
              printf 'x-tarn-usertype: SYSTEM\r\nx-pipes:%s\r\n' "$pipes" ;;
  signal)     kill -9 $$ ;;
  hang)       exec sleep 30 ;;
  linger)     exec >&-; exec sleep 30 ;;
  *)          echo "unknown FAKE_TOKEN_MODE" >&2; exit 2 ;;
esac
